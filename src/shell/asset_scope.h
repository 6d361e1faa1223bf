#pragma once

#include <filesystem>
#include <mutex>
#include <vector>

namespace pairwick {

// The folders whose files the page may load through the asset endpoint. Every folder is allowed
// recursively (a "folder/**" pattern). Safe to extend from any thread while the endpoint reads it.
class AssetScope {
  public:
    // Allows every file at any depth under `folder` (absolute). The folder is kept as given
    // (normalised) and, when it exists, with its links resolved.
    void allow_directory(const std::filesystem::path& folder);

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
