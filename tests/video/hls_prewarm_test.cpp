/*
 * Tests the choice of videos worth encoding ahead of time and the background task that encodes
 * them. Real short clips go in through a catalogue, FfmpegWrapper tells which encodes were started
 * and in what order, and the sink receives an event when a stream is ready. The tests steer the
 * task through state it shares with the rest of the process: the scan flag, the transcode slots
 * and the mosaic flag. Since the work goes on after the call returns, a test waits for events to
 * prove an encode and sleeps to prove there was none.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "support/recording_sink.h"
#include "support/temp_folder.h"
#include "tessil/runtime.h"
#include "video/child_process_registry.h"
#include "video/hls_prewarm.h"
#include "video/mosaic_active_flag.h"
#include "video/transcode_slots.h"
#include "video_fixtures.h"

using namespace pairwick;
using namespace pairwick::testing;
using namespace std::chrono_literals;
using tessil::Json;
namespace fs = std::filesystem;

namespace {

class HlsPrewarm : public ::testing::Test {
  protected:
    // Runs before the folder and the sink are destroyed, so that no encoder is left writing into
    // the one or reporting to the other.
    void TearDown() override { kill_registered_encoders(); }

    std::string clip(const std::string& name, double seconds) {
        const std::string path = (folder.path() / name).string();
        make_clip(path, seconds, kHevcArgs, {}, "testsrc2=size=160x120:rate=25");
        return path;
    }

    // The callback keeps a pointer to this fixture, so the context must not be used after the test
    // has ended.
    HlsContext context(std::shared_ptr<CatalogueDb> db) {
        return HlsContext{folder.path() / kHlsCacheFolder, "", std::move(db),
                          [this](const Json& payload) { (void)sink.emit("hls_ready", payload); }};
    }

    bool wait_for_events(size_t count) { return sink.wait_for_events(count); }

    TempFolder folder;
    RecordingSink sink;
};

TEST(PrewarmCandidates, keep_catalogued_videos_up_to_300_seconds_shortest_first) {
    TempFolder folder;
    auto db = catalogue_with(folder.path(), {{"/v/forty.mkv", "hevc", 40},
                                             {"/v/ten-a.mkv", "hevc", 10},
                                             {"/v/long.mkv", "hevc", 300.5},
                                             {"/v/limit.mkv", "hevc", 300},
                                             {"/v/none.mkv", "hevc", 0},
                                             {"/v/ten-b.mkv", "hevc", 10}});
    // Dropped are 300.5 seconds as too long, 0 as no known duration, and the path without a row;
    // exactly 300 stays. The two videos of ten seconds tie and keep the order they were given in.
    EXPECT_EQ(
        prewarm_candidates(*db, {"/v/forty.mkv", "/v/ten-a.mkv", "/v/long.mkv", "/v/limit.mkv",
                                 "/v/none.mkv", "/v/uncatalogued.mkv", "/v/ten-b.mkv"}),
        (std::vector<std::string>{"/v/ten-a.mkv", "/v/ten-b.mkv", "/v/forty.mkv", "/v/limit.mkv"}));
    EXPECT_TRUE(prewarm_candidates(*db, {}).empty());
}

TEST_F(HlsPrewarm, waits_for_the_scan_and_encodes_shortest_first_at_width_480) {
    const std::string forty = clip("forty.mkv", 40), ten_a = clip("ten-a.mkv", 10),
                      ten_b = clip("ten-b.mkv", 10);
    auto db = catalogue_with(folder.path(),
                             {{forty, "hevc", 40}, {ten_a, "hevc", 10}, {ten_b, "hevc", 10}});
    FfmpegWrapper ffmpeg(folder.path());
    auto scan_running = std::make_shared<std::atomic<bool>>(true);
    spawn_hls_prewarm(context(db), scan_running, {forty, ten_a, ten_b});
    // The flag is still set, so this pause gives a task that ignored it time to start an encode.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(prewarm_encodes(ffmpeg, {forty, ten_a, ten_b}).empty());
    scan_running->store(false);

    ASSERT_TRUE(wait_for_events(3));
    const auto order = prewarm_encodes(ffmpeg, {forty, ten_a, ten_b});
    ASSERT_EQ(order.size(), 3u);
    // The two short videos may start in either order, so they are compared as a set; just the long
    // one has a fixed place.
    EXPECT_EQ(std::set<std::string>(order.begin(), order.begin() + 2),
              (std::set<std::string>{ten_a, ten_b}));
    EXPECT_EQ(order[2], forty);
    // The forty-second video waited for a prewarm slot: one of the short ones was ready first.
    const auto events = sink.events();
    EXPECT_NE(events[0].second["path"], forty);
    EXPECT_TRUE(fs::is_regular_file(folder.path() / kHlsCacheFolder /
                                    hls_stream_dir_name(forty, 480) / "stream.m3u8"));
}

TEST_F(HlsPrewarm, leaves_a_video_out_while_fewer_than_two_slots_are_free_or_a_mosaic_runs) {
    const std::string ten = clip("ten.mkv", 2);
    auto db = catalogue_with(folder.path(), {{ten, "hevc", 2}});
    FfmpegWrapper ffmpeg(folder.path());
    {
        std::vector<tessil::SemaphorePermit> held;
        // Three of the four slots are held, which leaves one, fewer than the two a prewarm wants
        // free.
        for (int i = 0; i < 3; ++i)
            held.push_back(*transcode_slots().try_acquire());
        // A null scan flag means there is no scan to wait for.
        tessil::block_on(prewarm_hls(context(db), nullptr, {ten}));
        // The prewarm task ends once it handed the video out; its one task gives up at once.
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(prewarm_encodes(ffmpeg, {ten}).empty());
    }
    mosaic_active_flag().store(true);
    tessil::block_on(prewarm_hls(context(db), nullptr, {ten}));
    std::this_thread::sleep_for(1200ms);
    // EXPECT lets the test go on after a failure, so the process-wide flag is still cleared below.
    EXPECT_TRUE(prewarm_encodes(ffmpeg, {ten}).empty());
    mosaic_active_flag().store(false);
    // No new prewarm call is made: the task that met the mosaic waited and now encodes. The single
    // run shows that the earlier one, short of slots, did not come back.
    ASSERT_TRUE(wait_for_events(1));
    EXPECT_EQ(prewarm_encodes(ffmpeg, {ten}).size(), 1u);
}

} // namespace
