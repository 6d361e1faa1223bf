/*
 * Lists one folder without descending into subfolders, using the error_code forms so that a failed
 * listing ends quietly instead of throwing.
 */
#include "files/folder_entries.h"

#include <system_error>

namespace pairwick {

namespace fs = std::filesystem;

void for_each_entry(const fs::path& folder,
                    const std::function<void(const fs::directory_entry&)>& visit) {
    std::error_code error;
    fs::directory_iterator listing(folder, error);
    if (error)
        return;
    for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        visit(*it);
    }
}

} // namespace pairwick
