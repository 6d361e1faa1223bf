/*
 * Clears leftover single files from the temporary folder by matching each entry's name against a
 * fixed list of prefixes; a matching symbolic link is itself unlinked, and its target stays.
 */
#include "app/upkeep/startup_temp_sweep.h"

#include <array>
#include <string_view>
#include <system_error>

#include <unistd.h>

#include "files/folder_entries.h"

namespace pairwick {

namespace fs = std::filesystem;

void sweep_temp_files(const fs::path& temp_dir) {
    constexpr std::array<std::string_view, 3> kPrefixes = {"nx_hls_", "nx_sample_", "nx_afp_"};
    for_each_entry(temp_dir, [&](const fs::directory_entry& entry) {
        auto name = entry.path().filename().string();
        for (auto prefix : kPrefixes) {
            if (name.starts_with(prefix)) {
                // unlink never removes a folder, whatever its content.
                ::unlink(entry.path().c_str());
                // One match settles the entry, so its path is unlinked at most once.
                break;
            }
        }
    });
}

} // namespace pairwick
