#pragma once

#include <filesystem>

namespace pairwick {

// The wipes each done once per data folder, remembered by marker files holding "1":
// `.cache_v2_wipe_done` (removes nx_hls_cache and nx_mp4_cache) and `.poster25_wipe_done`
// (removes the old "nx_poster25_" poster files from poster_cache and the temporary folder).
// Failures are ignored; a marker that cannot be written makes the next start wipe again.
void run_one_time_wipes(const std::filesystem::path& data_dir,
                        const std::filesystem::path& temp_dir);

} // namespace pairwick
