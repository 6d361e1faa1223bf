#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tessil/result.h"

namespace pairwick {

// The folder of the converted copies in the data folder.
inline constexpr char kConvertedAssetsFolder[] = "nx_asset_cache";

// Files the webview cannot show, turned by the program into ones it can; the asset endpoint
// serves the converted copy in their place. The program supplies the conversion, so that the
// shell links no image library.
struct AssetConverter {
    // Whether the file at `path` (its real path) is served converted.
    std::function<bool(const std::filesystem::path&)> converts;
    // The converted content; blocking. The error text says why the file cannot be shown.
    std::function<tessil::ErrorOr<std::vector<std::byte>>(const std::filesystem::path&)> convert;
    // The extension of the converted copies (".jpg"); their content type follows from it.
    std::string extension;
};

// The converted copies, kept as files in one cache folder under a name made of the source's
// path, size and modification time, so that a changed file is converted again. Safe to use
// from many threads; one conversion per source runs at a time and the others wait for it.
class ConvertedAssets {
  public:
    ConvertedAssets(AssetConverter converter, std::filesystem::path folder);

    bool converts(const std::filesystem::path& path) const;

    // The copy of `source`, whose status is `info`: the cached one when it is there, else made
    // now and written under a temporary name, then renamed into place.
    tessil::ErrorOr<std::filesystem::path> copy_of(const std::filesystem::path& source,
                                                   const struct stat& info);

  private:
    AssetConverter m_converter;
    std::filesystem::path m_folder;
    std::mutex m_mutex;
    std::condition_variable m_finished;
    std::set<std::string> m_converting;
};

} // namespace pairwick
