/*
 * Looks up embedded files by scanning the table in order.
 */
#include "shell/embedded_assets.h"

#include <algorithm>

namespace pairwick {

const EmbeddedAsset* AssetTable::find(std::string_view key) const {
    auto it = std::find_if(m_entries.begin(), m_entries.end(),
                           [&](const EmbeddedAsset& entry) { return entry.key == key; });
    // The pointer leads into the span's entries, so it is valid while they are.
    return it == m_entries.end() ? nullptr : &*it;
}

} // namespace pairwick
