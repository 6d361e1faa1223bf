#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pairwick {

// A file's kind for grouping, by extension. Two files of different kinds are never grouped by
// content; the values are fixed.
enum class MediaKind : uint8_t {
    Other = 0,
    Video = 1, // video containers and animated GIF
    Document = 2,
};

MediaKind media_kind_of_path(std::string_view path);
bool is_document_path(std::string_view path);
bool is_screenshot_name(std::string_view path);

// Decodes the hexadecimal text of an audio print (the part after "afp:"); nothing when the
// text has an odd length or a character outside 0-9, a-f, A-F.
std::optional<std::vector<uint8_t>> parse_audio_print(std::string_view hex);

// True when the row carries a sampled or whole-file digest of a non-audio file that the
// exact-copy check has not replaced by a full "b3:" digest.
bool has_plain_digest(std::string_view lower_extension, std::optional<std::string> const& phash);

} // namespace pairwick
