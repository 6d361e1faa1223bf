#pragma once

#include <filesystem>
#include <functional>

namespace pairwick {

// Calls `visit` with every entry of `folder`, in listing order. Upkeep is best effort: a folder
// that cannot be listed visits nothing, and a listing error ends the listing there.
void for_each_entry(const std::filesystem::path& folder,
                    const std::function<void(const std::filesystem::directory_entry&)>& visit);

} // namespace pairwick
