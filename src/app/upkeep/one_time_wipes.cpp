/*
 * Deletes outdated cache folders and poster files, each set behind its own marker in the data
 * folder. Both wipes run in the same order: test the marker, delete, then write the marker, so a
 * start cut short midway repeats the wipe. The two are independent, and one can run while the
 * other is skipped.
 */
#include "app/upkeep/one_time_wipes.h"

#include <fstream>
#include <string>
#include <system_error>

#include "files/folder_entries.h"

namespace pairwick {

namespace {

namespace fs = std::filesystem;

// A missing path sets the error code as well, so false means absent or unreachable; a link is
// followed, and a dangling one gives false.
bool status_readable(const fs::path& path) {
    std::error_code error;
    (void)fs::status(path, error);
    return !error;
}

void write_marker(const fs::path& path) {
    std::ofstream marker(path, std::ios::binary | std::ios::trunc);
    marker << "1";
}

void remove_old_posters_in(const fs::path& folder) {
    for_each_entry(folder, [](const fs::directory_entry& entry) {
        if (entry.path().filename().string().starts_with("nx_poster25_")) {
            std::error_code ignored;
            fs::remove(entry.path(), ignored);
        }
    });
}

} // namespace

void run_one_time_wipes(const fs::path& data_dir, const fs::path& temp_dir) {
    auto cache_marker = data_dir / ".cache_v2_wipe_done";
    if (!status_readable(cache_marker)) {
        for (const char* cache : {"nx_hls_cache", "nx_mp4_cache"}) {
            auto folder = data_dir / cache;
            std::error_code ignored;
            if (status_readable(folder))
                fs::remove_all(folder, ignored);
        }
        // Written even when a removal failed, so leftovers are not tried again.
        write_marker(cache_marker);
    }

    auto poster_marker = data_dir / ".poster25_wipe_done";
    if (!status_readable(poster_marker)) {
        remove_old_posters_in(data_dir / "poster_cache");
        remove_old_posters_in(temp_dir);
        write_marker(poster_marker);
    }
}

} // namespace pairwick
