#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "tessil/result.h"

namespace pairwick {

// The folders whose files the page may load through the asset endpoint. Every folder is allowed
// recursively (a "folder/**" pattern). Safe to extend from any thread while the endpoint reads it.
class AssetScope {
  public:
    // Allows every file at any depth under `folder` (absolute). The folder is kept as given
    // (normalised) and, when it exists, with its links resolved.
    void allow_directory(const std::filesystem::path& folder);

    // Allows the folder of a "folder/**" pattern: "$TEMP" stands for `temp_dir`, "$APPDATA" for
    // `data_dir`, anything else must be absolute.
    tessil::ErrorOr<void> allow_pattern(std::string_view pattern,
                                        const std::filesystem::path& temp_dir,
                                        const std::filesystem::path& data_dir);

    // True when the absolute `path`, taken lexically, lies strictly inside an allowed folder. A
    // relative path or one with a ".." component is never inside. The asset endpoint asks this of
    // the requested path and again of its resolved real path.
    bool contains(const std::filesystem::path& path) const;

    std::vector<std::filesystem::path> folders() const;

  private:
    mutable std::mutex m_mutex;
    std::vector<std::filesystem::path> m_folders;
};

} // namespace pairwick
