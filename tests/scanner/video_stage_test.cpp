/*
 * Checks the video part of a scan, from the choice of worker count to the groups and catalogue
 * rows it leaves behind. The fixture gives each test its own temp folder, application state and
 * video folder, and builds a request that borrows the fixture's sink. One test runs a whole scan
 * over related, unrelated and broken videos and reads the outcome from the returned groups, the
 * log, the database and the temp folder. Another calls the stage directly with its cancel flag
 * already set.
 */
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/catalogue_db.h"
#include "onnx_engine/siglip_test_models.h"
#include "platform/app_folders.h"
#include "scanner/scan_driver.h"
#include "scanner/video_stage.h"
#include "scanner_fixture.h"
#include "support/app_state_fixture.h"
#include "support/test_media.h"
#include "tessil/runtime.h"

namespace pairwick {
namespace {

namespace fs = std::filesystem;

// The cases fit a core count held within limits set by available memory: 2 to 6 workers up to 6
// GiB, 4 to 10 up to 12 GiB, and 6 to 16 above. Exactly 6 GiB with 8 cores gives 6, and one byte
// more gives 8.
TEST(VideoStage, worker_count_follows_memory_and_cores) {
    constexpr uint64_t kGiB = uint64_t{1} << 30;
    struct Case {
        uint64_t available;
        size_t cores;
        size_t workers;
    } cases[] = {
        {6 * kGiB, 8, 6},    {6 * kGiB + 1, 8, 8}, {32 * kGiB, 2, 6},
        {32 * kGiB, 24, 16}, {4 * kGiB, 1, 2},     {0, 4, 4},
        {12 * kGiB, 1, 4},   {12 * kGiB, 16, 10},  {12 * kGiB + 1, 8, 8},
    };
    for (const Case& c : cases)
        EXPECT_EQ(video_worker_count(c.available, c.cores), c.workers)
            << c.available << " bytes, " << c.cores << " cores";
    // The free figure is one byte short of 6145 MB and is printed as 6144, so megabytes are
    // rounded down.
    EXPECT_EQ(video_concurrency_line({6 * kGiB + (1 << 20) - 1, 16 * kGiB}, 4, 4),
              "[scan] Dynamic video scan: Free RAM: 6144 MB, Total RAM: 16384 MB, Cores: 4. "
              "Concurrency: 4 video workers");
    // Six files in 3.0 seconds make the rate of 2.00.
    EXPECT_EQ(video_stage_line(6, 3.0), "[scan] videos: 6 шт · 3.00s · 2.00 файл/с");
    // These read the real machine, so only lower bounds can be checked.
    EXPECT_GT(read_memory_figures().total_bytes, 0u);
    EXPECT_GE(available_core_count(), 1u);
}

class VideoScan : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::use_temp_folder(temp);
        // Confirms that the redirect took effect, as the later search for leftover frame files
        // looks in this folder alone.
        ASSERT_EQ(temp_dir().value(), temp);
        auto opened = testing::scan_state_in(tmp.path() / "data");
        ASSERT_FALSE(opened.is_error()) << opened.error().text();
        state = opened.release_value();
        fs::create_directories(root);
    }

    std::string video(const std::string& name) const { return (root / name).string(); }

    ScanRequest request() {
        ScanRequest r;
        // The request keeps a plain pointer to the sink, which must live until the scan has ended.
        r.window = &sink;
        r.context = state->scan_context();
        r.path_a = root.string();
        r.scan_videos = true;
        r.threshold = 0.9;
        return r;
    }

    // Declared first because temp and root are built from it, and members are initialised in
    // declaration order. It is also destroyed last, after the state whose data folder lies inside
    // it.
    testing::TempFolder tmp;
    fs::path temp = tmp.path() / "tmp";
    fs::path root = tmp.path() / "videos";
    std::shared_ptr<AppState> state;
    testing::RecordingSink sink;
};

TEST_F(VideoScan, related_videos_group_and_broken_ones_are_named_while_the_scan_goes_on) {
    const std::string original = video("original.mp4");
    testing::make_test_video(original, "testsrc2=size=640x360", 10);
    // Another codec and size, and the first nine seconds re-encoded.
    testing::run_ffmpeg_tool({"-i", original, "-vf", "scale=480:270", "-c:v", "libx265", "-preset",
                              "ultrafast", "-c:a", "copy", video("reencoded.mkv")});
    testing::run_ffmpeg_tool({"-i", original, "-t", "9", "-c:v", "libx264", "-preset", "ultrafast",
                              "-c:a", "copy", video("trimmed.mp4")});
    // Same size and length as the original but another picture, so matching metadata alone must
    // not group it.
    testing::make_test_video(video("unrelated.mp4"), "mandelbrot=size=640x360", 10);
    // Cut before its index, which this MP4 keeps at the end: ffmpeg cannot open it.
    const std::string whole = testing::read_file(original);
    testing::write_file(video("truncated.mp4"), whole.substr(0, whole.size() / 3));
    // The fixed seed gives the same bytes on each run.
    testing::write_file(video("garbage.mov"), testing::pseudo_random_bytes(200000, 7));

    ::testing::internal::CaptureStderr();
    auto scanned = tessil::block_on(run_scan(request()));
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(scanned.is_error()) << scanned.error().text() << "\n" << log;

    // Sets make the comparison independent of the order of groups and of files within them.
    // Exactly one group is expected, so a video without a match forms none.
    std::set<std::set<std::string>> groups;
    for (const DuplicateGroup& group : scanned.value()) {
        std::set<std::string> paths;
        for (const CatalogueRow& row : group.files)
            paths.insert(row.path);
        groups.insert(paths);
    }
    EXPECT_EQ(groups, (std::set<std::set<std::string>>{
                          {original, video("reencoded.mkv"), video("trimmed.mp4")}}))
        << log;

    // Every video has its row, the broken ones without vectors and each named in the log.
    EXPECT_EQ(testing::sqlite3_query(
                  (tmp.path() / "data" / kCatalogueFileName).string(),
                  "SELECT path, resolution, codec, round(duration, 1), vector IS NOT NULL FROM "
                  "metadata ORDER BY path"),
              video("garbage.mov") + "|Unknown|Unknown|0.0|0\n" + original +
                  "|640x360|h264|10.0|1\n" + video("reencoded.mkv") + "|480x270|hevc|10.0|1\n" +
                  video("trimmed.mp4") + "|640x360|h264|9.0|1\n" + video("truncated.mp4") +
                  "|Unknown|Unknown|0.0|0\n" + video("unrelated.mp4") + "|640x360|h264|10.0|1");
    // The colon and space after the path show that a reason follows it in the log.
    for (const char* broken : {"truncated.mp4", "garbage.mov"})
        EXPECT_NE(log.find("[video] cannot read " + video(broken) + ": "), std::string::npos)
            << log;
    // The count of six includes the two broken videos.
    EXPECT_NE(log.find("[scan] videos: 6 шт"), std::string::npos) << log;
    EXPECT_NE(log.find("video workers"), std::string::npos) << log;
    // Frames sampled during the scan must be gone from the temp folder by its end, also for the
    // videos that failed.
    EXPECT_EQ(testing::sample_frame_files(temp), std::vector<std::string>{});
}

TEST_F(VideoScan, a_cancelled_stage_skips_the_videos_still_waiting) {
    for (int i = 0; i < 3; ++i)
        testing::make_test_video(video("clip" + std::to_string(i) + ".mp4"),
                                 "testsrc2=size=320x240", 1);
    // Set before the stage starts, so no video gets as far as being read.
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    auto counter = std::make_shared<std::atomic<uint64_t>>(0);
    StageInput input{{video("clip0.mp4"), video("clip1.mp4"), video("clip2.mp4")},
                     &sink,
                     state->engine,
                     counter,
                     3,
                     cancel,
                     state->db};
    VideoStageResult result = tessil::block_on(run_video_stage(std::move(input), 1));
    EXPECT_TRUE(result.rows.empty());
    // Skipped videos are counted here and nowhere else: they give no row, do not advance the
    // shared counter and send no progress event.
    EXPECT_EQ(result.cancelled, 3u);
    EXPECT_EQ(counter->load(), 0u);
    EXPECT_TRUE(sink.events().empty());
}

} // namespace
} // namespace pairwick
