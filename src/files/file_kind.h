#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pairwick {

// What a scan is asked to look at, decided by a file's extension alone.
enum class FileKind : uint8_t { Photo, Video, Audio, Document, Other };

// The five kind flags of a walk, in this order.
struct KindFlags {
    bool photos{false};
    bool videos{false};
    bool audio{false};
    bool documents{false};
    bool others{false};

    static constexpr KindFlags all() { return {true, true, true, true, true}; }
    bool allows(FileKind kind) const;
};

// Kind of a lower-cased extension; every extension outside the four lists is Other.
FileKind file_kind_of_extension(std::string_view lower_extension);

// True for the nine audio extensions; the extension must already be lower-cased.
bool is_audio_extension(std::string_view lower_extension);

// True when the path's lower-cased extension names a package folder (application bundles,
// photo and music libraries). The caller checks that the path is a folder.
bool is_package_folder(std::string_view path);

} // namespace pairwick
