#include "app/upkeep/secure_data_dir.h"

#include <system_error>

#include <sys/stat.h>

namespace pairwick {

namespace fs = std::filesystem;

void secure_data_dir(const fs::path& folder, DebugLogFiles debug_logs) {
    if (debug_logs == DebugLogFiles::Remove) {
        std::error_code ignored;
        fs::remove(folder / "video_debug.log", ignored);
        fs::remove(folder / "video_debug.log.bak", ignored);
    }
    ::chmod(folder.c_str(), 0700);

    std::error_code error;
    fs::directory_iterator listing(folder, error);
    if (error)
        return;
    for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        std::error_code type_error;
        // symlink_status: a link is never followed, so its target keeps its mode.
        if (it->symlink_status(type_error).type() == fs::file_type::regular && !type_error)
            ::chmod(it->path().c_str(), 0600);
    }
}

} // namespace pairwick
