#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace pairwick {

struct CacheLimits {
    std::uint64_t max_bytes;
    std::uint64_t target_bytes;
    std::uint64_t max_entries;  // 0: no entry limit
    std::uint64_t max_age_days; // 0: no age limit
};

struct CacheTableRow {
    std::string_view folder;
    CacheLimits limits;
};

inline constexpr std::uint64_t kMiB = 1024ull * 1024;
inline constexpr std::uint64_t kGiB = 1024 * kMiB;

// The data folder's caches, pruned in this order.
inline constexpr std::array<CacheTableRow, 5> kCacheTable{{
    {"nx_hls_cache", {2 * kGiB, 1 * kGiB, 40, 7}},
    {"nx_composite_cache", {4 * kGiB, 2 * kGiB, 20, 7}},
    {"poster_cache", {1 * kGiB, 512 * kMiB, 0, 7}},
    {"nx_mp4_cache", {2 * kGiB, 1 * kGiB, 0, 7}},
    // The asset endpoint's JPEG copies of photos the webview cannot show.
    {"nx_asset_cache", {1 * kGiB, 512 * kMiB, 0, 7}},
}};

// Keeps one cache folder within its limits by deleting whole entries (regular files and folders
// directly inside it), oldest first. Never fails; a missing folder is left alone.
void prune_cache_dir(const std::filesystem::path& folder, const CacheLimits& limits);

// prune_cache_dir for every row of kCacheTable under `data_dir`.
void prune_all_caches(const std::filesystem::path& data_dir);

// The recursive size of a folder's files in bytes, links counted by their own size; 0 when it
// cannot be listed.
std::uint64_t dir_size(const std::filesystem::path& folder);

} // namespace pairwick
