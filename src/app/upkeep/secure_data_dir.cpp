/*
 * Restricts the data folder to its owner, working from the outside in: the debug logs go first,
 * then the folder is closed to other users, and only then are the files inside it changed one by
 * one.
 */
#include "app/upkeep/secure_data_dir.h"

#include <system_error>

#include <sys/stat.h>

#include "files/folder_entries.h"

namespace pairwick {

namespace fs = std::filesystem;

void secure_data_dir(const fs::path& folder, DebugLogFiles debug_logs) {
    if (debug_logs == DebugLogFiles::Remove) {
        std::error_code ignored;
        // A log that does not exist is no error to fs::remove.
        fs::remove(folder / "video_debug.log", ignored);
        fs::remove(folder / "video_debug.log.bak", ignored);
    }
    ::chmod(folder.c_str(), 0700);

    for_each_entry(folder, [](const fs::directory_entry& entry) {
        std::error_code type_error;
        // symlink_status: a link is never followed, so its target keeps its mode.
        if (entry.symlink_status(type_error).type() == fs::file_type::regular && !type_error)
            ::chmod(entry.path().c_str(), 0600);
    });
}

} // namespace pairwick
