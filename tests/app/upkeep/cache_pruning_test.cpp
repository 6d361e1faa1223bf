/*
 * Prunes real temporary folders and checks which entries survive the age, entry-count and size
 * rules. Modification times are set by hand, because they decide both what is too old and which
 * entries go first. Two tests run all caches through the shared table; the others prune a single
 * folder, with limits from that table or with their own limits that leave one rule to act.
 */
#include "app/upkeep/cache_pruning.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/temp_folder.h"
namespace pairwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::names_in;

struct timespec now_spec() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// Sets a path's modification time (not following links) to now + offset.
void set_mtime(const fs::path& path, seconds offset, long extra_nanos = 0) {
    struct timespec now = now_spec();
    struct timespec times[2];
    times[0] = now;
    times[1] = now;
    times[1].tv_sec += offset.count();
    // The nanoseconds are replaced, not added to, so by default the stamp falls on a whole second.
    times[1].tv_nsec = extra_nanos;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A sparse file: it claims `size` bytes and uses next to no disk.
void make_sparse(const fs::path& path, std::uint64_t size, seconds age_offset) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    // The stamp comes last because creating and resizing the file set its modification time to the
    // present.
    set_mtime(path, age_offset);
}

class CachePruning : public ::testing::Test {
  protected:
    fs::path cache(std::string_view name) {
        fs::path folder = m_data / name;
        fs::create_directories(folder);
        return folder;
    }
    const testing::TempFolder m_data;
};

// The limits are picked from the table by position, so a change in the order of its rows would
// hand these tests the limits of another cache.
constexpr CacheLimits kHls = kCacheTable[0].limits;
constexpr CacheLimits kPosters = kCacheTable[2].limits;
constexpr CacheLimits kMp4 = kCacheTable[3].limits;

TEST_F(CachePruning, missing_folder_is_left_alone) {
    prune_all_caches(m_data);
    EXPECT_TRUE(names_in(m_data).empty()) << "no cache folder is created";
}

TEST_F(CachePruning, hls_entry_limit_removes_the_five_oldest_folders) {
    fs::path folder = cache("nx_hls_cache");
    for (int i = 0; i < 45; ++i) {
        fs::path entry = folder / fmt::format("nx_hls_{:02}", i);
        fs::create_directory(entry);
        make_sparse(entry / "segment.ts", 10 * kMiB, seconds(-3600 + i));
        // Creating the segment renewed the folder's own time, so the folder is stamped after it.
        set_mtime(entry, seconds(-3600 + i));
    }
    EXPECT_EQ(dir_size(folder), 450 * kMiB);
    prune_all_caches(m_data);
    auto names = names_in(folder);
    // Of 45 folders, 40 stay. Number 00 is the oldest, so 00 to 04 go and 05 becomes the first
    // name left.
    ASSERT_EQ(names.size(), 40u);
    EXPECT_EQ(names.front(), "nx_hls_05");
}

TEST_F(CachePruning, posters_above_the_limit_are_trimmed_down_to_the_target) {
    fs::path folder = cache("poster_cache");
    for (int i = 0; i < 1536; ++i)
        make_sparse(folder / fmt::format("p{:04}.jpg", i), kMiB, seconds(-10000 + i));
    // The 1536 files of 1 MiB make 1.5 GiB. Trimming goes down to 512 MiB, so the 1024 oldest go,
    // p0000 to p1023. All are less than three hours old, which keeps the age rule out of it.
    prune_cache_dir(folder, kPosters);
    auto names = names_in(folder);
    ASSERT_EQ(names.size(), 512u);
    EXPECT_EQ(names.front(), "p1024.jpg");
}

TEST_F(CachePruning, trim_stops_at_the_first_entry_that_would_undershoot_the_target) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> sizes_oldest_first;
        std::vector<bool> kept;
    };
    // The first case holds 2112 MiB. Without the 512 it is 1600; losing the 900 too would leave
    // 700, below the target, so the trim ends there and does not try the smaller 100 behind it. In
    // the second, the 2.5 GiB entry goes although only 512 MiB remain, since the folder would be
    // over its limit with it. The third, at 2 GiB in all, is not above the limit.
    const Case cases[] = {
        {"512, 900, 100, 600 MiB",
         {512 * kMiB, 900 * kMiB, 100 * kMiB, 600 * kMiB},
         {false, true, true, true}},
        {"2.5 GiB then 0.5 GiB",
         {2 * kGiB + 512 * kMiB, 256 * kMiB, 256 * kMiB},
         {false, true, true}},
        {"below the limit nothing goes", {1 * kGiB, 1 * kGiB}, {true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path folder = cache("nx_mp4_cache");
        for (size_t i = 0; i < c.sizes_oldest_first.size(); ++i)
            make_sparse(folder / fmt::format("m{}.mp4", i), c.sizes_oldest_first[i],
                        seconds(-1000 + static_cast<int>(i)));
        prune_cache_dir(folder, kMp4);
        for (size_t i = 0; i < c.kept.size(); ++i)
            EXPECT_EQ(fs::exists(folder / fmt::format("m{}.mp4", i)), c.kept[i]) << i;
        // The cases share one folder, and leftovers would count towards the next case's total.
        fs::remove_all(folder);
    }
}

TEST_F(CachePruning, age_rule_cutoff_and_future_times) {
    fs::path folder = cache("poster_cache");
    constexpr std::int64_t kWeek = 7 * 86400;
    // A fixed limit set keeps the rule the only one that acts.
    CacheLimits limits{kGiB, kGiB / 2, 0, 7};
    make_sparse(folder / "old", 1, seconds(-kWeek - 60));
    make_sparse(folder / "young", 1, seconds(-kWeek + 60));
    // A time ahead of the clock must count as young and not turn into a huge age.
    make_sparse(folder / "future", 1, seconds(86400 * 365));
    fs::create_directory(folder / "old_folder");
    make_sparse(folder / "old_folder" / "inner", 5, seconds(0));
    // The folder is judged by its own time: it goes, although the file inside was stamped just
    // now.
    set_mtime(folder / "old_folder", seconds(-kWeek - 1));
    prune_cache_dir(folder, limits);
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"future", "young"}));
}

TEST_F(CachePruning, entries_either_side_of_the_age_cutoff) {
    fs::path folder = cache("poster_cache");
    // The cutoff moves with the clock, so place the entries a minute either side (a loaded
    // machine may take seconds between stamping and pruning).
    CacheLimits limits{kGiB, kGiB / 2, 0, 1};
    struct timespec now = now_spec();
    auto stamp = [&](const char* name, std::int64_t seconds_back, long nanos) {
        make_sparse(folder / name, 1, seconds(0));
        struct timespec times[2] = {now, {now.tv_sec - seconds_back, nanos}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (folder / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    };
    // This entry lies 86,460 seconds back; its nanoseconds bring it almost a second closer, which
    // still leaves it about 59 seconds past the one-day cutoff.
    stamp("a_day_and_a_second", 86400 + 60, 999'999'999);
    stamp("a_day_less_a_second", 86400 - 60, 0);
    prune_cache_dir(folder, limits);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"a_day_less_a_second"});
}

TEST_F(CachePruning, links_and_special_files_are_never_counted_or_removed) {
    fs::path folder = cache("nx_hls_cache");
    fs::path outside = m_data / "outside";
    fs::create_directory(outside);
    // Big and thirty days old, this file would bring both the size and the age rule into play if
    // the links were followed.
    make_sparse(outside / "big", 3 * kGiB, seconds(-86400 * 30));
    fs::create_directory_symlink(outside, folder / "link_to_folder");
    fs::create_symlink(outside / "big", folder / "link_to_file");
    // The link itself is made just as old, so its own time is not what spares it.
    set_mtime(folder / "link_to_file", seconds(-86400 * 30));
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    make_sparse(folder / "young", kMiB, seconds(-10));
    prune_cache_dir(folder, kHls);
    EXPECT_EQ(names_in(folder),
              (std::vector<std::string>{"fifo", "link_to_file", "link_to_folder", "young"}));
    EXPECT_TRUE(fs::exists(outside / "big"));
}

TEST_F(CachePruning, folder_size_counts_files_inside_and_link_sizes) {
    fs::path folder = cache("nx_composite_cache") / "entry";
    fs::create_directories(folder / "sub");
    make_sparse(folder / "a", 1000, seconds(0));
    make_sparse(folder / "sub" / "b", 24, seconds(0));
    fs::create_symlink("abc", folder / "link"); // a link counts its own size: 3 bytes
    // 1000 + 24 + 3 = 1027: the folder `sub` adds nothing of its own, and a missing folder gives
    // 0.
    EXPECT_EQ(dir_size(folder), 1027u);
    EXPECT_EQ(dir_size(folder / "missing"), 0u);
}

TEST_F(CachePruning, equal_times_go_in_listing_order) {
    fs::path folder = cache("nx_composite_cache");
    // Entry limit 1 and equal times: the first listed go, whatever their names.
    CacheLimits limits{kGiB * 4, kGiB * 2, 1, 0};
    struct timespec now = now_spec();
    std::vector<std::string> created = {"c", "a", "b"};
    for (const auto& name : created) {
        make_sparse(folder / name, 1, seconds(0));
        struct timespec times[2] = {now, now};
        ::utimensat(AT_FDCWD, (folder / name).c_str(), times, 0);
    }
    std::vector<std::string> listing;
    // Listing order is up to the file system, so it is read before the pruning instead of being
    // taken from the order of creation. With three entries and a limit of one, the first two
    // listed go and the last stays.
    for (const auto& entry : fs::directory_iterator(folder))
        listing.push_back(entry.path().filename().string());
    prune_cache_dir(folder, limits);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{listing.back()});
}

} // namespace
} // namespace pairwick
