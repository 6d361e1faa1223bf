/*
 * Checks that maintenance prunes the caches on every tenth wake, first by waking it by hand and
 * then through the loop that wakes itself. A planted stale poster serves as the probe: once it is
 * gone, a pruning has run. The tests poll for that, since the pruning may end after the wake call
 * has returned.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/maintenance_loop.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using namespace pairwick;
using namespace std::chrono_literals;
using namespace pairwick::testing;

namespace {

// A poster older than the caches' seven days: only a pruning removes it.
fs::path plant_stale_poster(const TempFolder& data) {
    auto poster = data / "poster_cache/nx_poster_old.jpg";
    write_file(poster, "x");
    fs::last_write_time(poster, fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
    return poster;
}

bool gone_within(const fs::path& path, std::chrono::milliseconds limit) {
    for (auto waited = 0ms; waited < limit; waited += 10ms) {
        if (!fs::exists(path))
            return true;
        std::this_thread::sleep_for(10ms);
    }
    // The last look catches a file removed during the final sleep.
    return !fs::exists(path);
}

TEST(MaintenanceLoop, every_tenth_wake_prunes_the_caches) {
    TempFolder data;
    auto poster = plant_stale_poster(data);
    std::atomic<uint32_t> wakes{0};
    for (int wake = 1; wake <= 9; ++wake)
        maintenance_wake(wakes, data.path(), nullptr);
    // This check waits the full 200 ms, so a pruning started too early has time to show.
    EXPECT_FALSE(gone_within(poster, 200ms));

    maintenance_wake(wakes, data.path(), nullptr);
    EXPECT_TRUE(gone_within(poster, 60s));

    // The counter is not reset, so the next pruning is due at wake 20.
    poster = plant_stale_poster(data);
    for (int wake = 11; wake <= 19; ++wake)
        maintenance_wake(wakes, data.path(), nullptr);
    EXPECT_FALSE(gone_within(poster, 200ms));
    maintenance_wake(wakes, data.path(), nullptr);
    EXPECT_TRUE(gone_within(poster, 60s));
}

TEST(MaintenanceLoop, the_loop_wakes_by_itself_each_period) {
    TempFolder data;
    auto poster = plant_stale_poster(data);
    spawn_maintenance_loop(data.path(), nullptr, 5ms);
    // Ten periods of 5 ms bring the first pruning.
    EXPECT_TRUE(gone_within(poster, 60s));
}

} // namespace
