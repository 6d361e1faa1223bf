/*
 * Names cache files and decides from file times whether an entry may still be used.
 */
#include "video/cache_entry.h"

#include <sys/stat.h>

#include "tessil/blake3.h"

namespace pairwick {

namespace {

bool earlier(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

} // namespace

std::string path_cache_key(std::string_view path) {
    return tessil::blake3_hex(path);
}

bool cache_entry_is_current(const std::filesystem::path& entry, std::string_view source) {
    struct stat made {};
    if (::stat(entry.c_str(), &made) != 0 || !S_ISREG(made.st_mode))
        return false;
    struct stat changed {};
    if (::stat(std::string(source).c_str(), &changed) != 0)
        return true;
    const timespec source_time =
        earlier(changed.st_mtim, changed.st_ctim) ? changed.st_ctim : changed.st_mtim;
    // Equal times count as current: an entry made at 100.5 s serves a source changed at 100.5 s,
    // but not one changed at 100.6 s.
    return !earlier(made.st_mtim, source_time);
}

} // namespace pairwick
