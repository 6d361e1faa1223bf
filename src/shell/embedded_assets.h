#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace pairwick {

// One front-end file compiled into the executable. `key` is its path inside the front end's
// folder, beginning with "/" ("/index.html").
struct EmbeddedAsset {
    std::string_view key;
    std::string_view mime_type;
    std::span<const uint8_t> bytes;
};

// A read-only map of embedded files, looked up by exact key. The entries are constant data made
// at build time (cmake/embed_assets.cmake).
class AssetTable {
  public:
    constexpr AssetTable() = default;
    constexpr explicit AssetTable(std::span<const EmbeddedAsset> entries) : m_entries(entries) {}

    const EmbeddedAsset* find(std::string_view key) const;
    std::span<const EmbeddedAsset> entries() const { return m_entries; }

  private:
    std::span<const EmbeddedAsset> m_entries;
};

// The application's own front end: the files of web/.
AssetTable web_assets();

} // namespace pairwick
