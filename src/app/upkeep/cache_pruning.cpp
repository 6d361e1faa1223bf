/*
 * Keeps the cache folders within limits on age, total size and number of entries. One pass lists a
 * folder and measures its direct children, a second removes those past the age limit, and a third
 * walks the rest from oldest to newest until size and count fit. A running total links the passes:
 * it drops only when a deletion succeeds, so a file that cannot be removed still counts. A child
 * folder is one unit, sized with its contents and deleted whole.
 */
#include "app/upkeep/cache_pruning.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pairwick {

namespace {

// The defaulted comparison goes by declaration order, so seconds must stay before nanos. Times
// before 1970 have negative seconds and nanos that still count forward.
struct FileTime {
    std::int64_t seconds;
    std::uint32_t nanos;
    auto operator<=>(const FileTime&) const = default;
};

struct CacheEntry {
    std::filesystem::path path;
    FileTime modified;
    std::uint64_t size;
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The names of a folder's entries without "." and ".."; false when it cannot be opened.
bool list_names(const std::filesystem::path& folder, std::vector<std::string>& names) {
    DirHandle dir(::opendir(folder.c_str()));
    if (!dir)
        return false;
    while (dirent* entry = ::readdir(dir.get())) {
        std::string_view name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        // Copied at once, because the next readdir call may overwrite d_name.
        names.emplace_back(name);
    }
    return true;
}

// A nanosecond part out of range gives the epoch, which sorts such an entry among the oldest and
// so among the first to go.
FileTime modification_time(const struct stat& status) {
    if (status.st_mtim.tv_nsec < 0 || status.st_mtim.tv_nsec > 999'999'999)
        return {0, 0};
    return {static_cast<std::int64_t>(status.st_mtim.tv_sec),
            static_cast<std::uint32_t>(status.st_mtim.tv_nsec)};
}

// The oldest time an entry may have and stay. A span too large to subtract gives the epoch, so a
// huge limit removes nothing dated 1970 or later.
FileTime age_cutoff(std::uint64_t max_age_days) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    std::int64_t seconds = nanos / 1'000'000'000;
    std::int64_t fraction = nanos % 1'000'000'000;
    // Integer division rounds toward zero, so a clock before 1970 needs a borrow: -1.5 s splits
    // into -1 and -500'000'000, which becomes -2 and 500'000'000.
    if (fraction < 0) {
        fraction += 1'000'000'000;
        seconds -= 1;
    }
    constexpr std::uint64_t kSecondsPerDay = 86'400;
    if (max_age_days > std::numeric_limits<std::uint64_t>::max() / kSecondsPerDay)
        return {0, 0};
    // Cannot wrap after the check above; 7 days give 604'800 seconds. The next check keeps the
    // cast to a signed value in range.
    std::uint64_t span = max_age_days * kSecondsPerDay;
    if (span > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return {0, 0};
    std::int64_t cutoff;
    if (__builtin_sub_overflow(seconds, static_cast<std::int64_t>(span), &cutoff))
        return {0, 0};
    return {cutoff, static_cast<std::uint32_t>(fraction)};
}

void remove_cache_entry(const CacheEntry& entry, std::uint64_t& total) {
    struct stat status {};
    bool removed;
    // The type is read again at deletion time, because a folder needs a recursive delete and
    // unlink works only on the other kinds.
    if (::stat(entry.path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        // remove_all deletes links found inside as links, never their targets.
        std::error_code error;
        std::filesystem::remove_all(entry.path, error);
        removed = !error;
    } else {
        removed = ::unlink(entry.path.c_str()) == 0;
    }
    // Stops at 0 instead of wrapping: a wrapped unsigned total would look enormous and make the
    // size rule delete what is left.
    if (removed)
        total = total > entry.size ? total - entry.size : 0;
}

} // namespace

std::uint64_t dir_size(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    if (!list_names(folder, names))
        return 0;
    std::uint64_t total = 0;
    for (const auto& name : names) {
        auto path = folder / name;
        struct stat status {};
        // lstat does not follow links, so a link to a parent folder cannot send the recursion
        // round in circles.
        if (::lstat(path.c_str(), &status) != 0)
            continue;
        if (S_ISDIR(status.st_mode))
            total += dir_size(path);
        else
            total += static_cast<std::uint64_t>(status.st_size);
    }
    return total;
}

void prune_cache_dir(const std::filesystem::path& folder, const CacheLimits& limits) {
    std::vector<std::string> names;
    if (!list_names(folder, names))
        return;

    std::vector<CacheEntry> entries;
    std::uint64_t total = 0;
    for (const auto& name : names) {
        auto path = folder / name;
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0)
            continue;
        bool is_dir = S_ISDIR(status.st_mode);
        // Links, sockets and the like are neither counted nor deleted.
        if (!is_dir && !S_ISREG(status.st_mode))
            continue;
        std::uint64_t size = is_dir ? dir_size(path) : static_cast<std::uint64_t>(status.st_size);
        entries.push_back({std::move(path), modification_time(status), size});
        total += size;
    }

    // Age is checked first and whatever the total, so expired entries go even from a small cache
    // and the size pass starts from the reduced total.
    if (limits.max_age_days != 0) {
        FileTime cutoff = age_cutoff(limits.max_age_days);
        std::vector<CacheEntry> kept;
        for (auto& entry : entries) {
            if (entry.modified < cutoff)
                remove_cache_entry(entry, total);
            else
                kept.push_back(std::move(entry));
        }
        entries = std::move(kept);
    }

    // The trimming loop relies on this order; entries with equal times stay in the order in which
    // they were listed.
    std::stable_sort(entries.begin(), entries.end(), [](const CacheEntry& a, const CacheEntry& b) {
        return a.modified < b.modified;
    });

    bool trimming = total > limits.max_bytes;
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        std::uint64_t remaining = entries.size() - i;
        std::uint64_t after = total > entry.size ? total - entry.size : 0;
        // Going over max_bytes starts a trim towards target_bytes, so that the cache does not hit
        // its limit again at once. With limits of 2 and 1 GiB and four entries of 0.6, the total
        // falls from 2.4 to 1.8 and then 1.2; a third deletion would leave 0.6, below the target,
        // so it stops. For the count, a limit of 40 with 42 entries is exceeded at i = 0 and 1 and
        // met at i = 2.
        bool remove = total > limits.max_bytes || (trimming && after >= limits.target_bytes) ||
                      (limits.max_entries != 0 && remaining > limits.max_entries);
        // Stops at the first entry that may stay, so a newer one is not deleted in place of an
        // older one.
        if (!remove)
            break;
        remove_cache_entry(entry, total);
        trimming = total > limits.target_bytes;
    }
}

// Each folder is judged by its own limits, and one that cannot be listed does not keep the later
// rows from being pruned.
void prune_all_caches(const std::filesystem::path& data_dir) {
    for (const auto& row : kCacheTable)
        prune_cache_dir(data_dir / row.folder, row.limits);
}

} // namespace pairwick
