/*
 * Checks which catalogue rows are chosen for a video transcode, and what a real scan then does
 * with such videos. The scan test makes clips, runs a scan whose hook records the paths it gets
 * and starts the HLS encodes, and waits for the ready events before it reads the encode order from
 * the ffmpeg wrapper. The encodes can outlast the scan, so the sinks and the temp folder belong to
 * the fixture.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "scanner/scan_driver.h"
#include "scanner/video_prewarm.h"
#include "scanner_fixture.h"
#include "tessil/runtime.h"
#include "video/child_process_registry.h"
#include "video/hls_prewarm.h"
#include "video/video_fixtures.h"

namespace pairwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessil::Json;

TEST(VideoPrewarmChoice, only_playable_durations_without_audio_prints_that_need_a_transcode) {
    auto row = [](std::string path, double duration, std::string codec,
                  std::optional<std::string> phash = std::nullopt) {
        CatalogueRow r;
        r.path = std::move(path);
        r.duration = duration;
        r.codec = std::move(codec);
        r.phash = std::move(phash);
        return r;
    };
    // c.mkv and d.avi carry the same "b3:00" print, so the print cannot be what keeps one and
    // drops the other. "afp" with no colon and values does not count as an audio print, which
    // leaves g.wmv in.
    const std::vector<CatalogueRow> rows = {
        row("/v/a.wmv", 12, "wmv2"),
        row("/v/b.mp4", 12, "h264"),               // plays as it is
        row("/v/c.mkv", 12, "hevc", "b3:00"),      // GStreamer decodes it
        row("/v/d.avi", 12, "msmpeg4v3", "b3:00"), // a codec the webview lacks
        row("/v/e.wmv", 0, "wmv2"),                // no duration
        row("/v/f.wmv", 12, "wmv2", "afp:1,2,3"),  // an audio print
        row("/v/g.wmv", 12, "wmv2", "afp"),        // too short to be a print
    };
    EXPECT_EQ(videos_to_prewarm(rows),
              (std::vector<std::string>{"/v/a.wmv", "/v/d.avi", "/v/g.wmv"}));
}

class ScanPrewarm : public ::testing::Test {
  protected:
    // Runs even when an ASSERT has left the test early, and before the members go, so encoders do
    // not outlive the folder they write to.
    void TearDown() override { testing::kill_registered_encoders(); }

    testing::TempFolder tmp;
    testing::RecordingSink progress;
    testing::RecordingSink ready;
};

// WMV is a container the webview cannot demux, so the scan hands these on.
TEST_F(ScanPrewarm, after_a_scan_the_videos_are_encoded_shortest_first) {
    auto opened = testing::scan_state_in(tmp.path() / "data");
    ASSERT_FALSE(opened.is_error()) << opened.error().text();
    auto state = opened.release_value();
    const fs::path root = tmp.path() / "videos";
    fs::create_directories(root);
    std::vector<std::string> videos;
    const std::pair<const char*, int> clips[] = {
        {"forty.wmv", 40}, {"ten-a.wmv", 10}, {"ten-b.wmv", 10}};
    for (const auto& [name, seconds] : clips) {
        videos.push_back((root / name).string());
        testing::make_clip(videos.back(), seconds, {"-c:v", "wmv2"}, {},
                           "testsrc2=size=160x120:rate=25");
    }
    // Set up after the clips are made, so make_clip's own ffmpeg runs come before it.
    testing::FfmpegWrapper ffmpeg(tmp.path());

    ScanRequest request;
    request.window = &progress;
    request.context = state->scan_context();
    request.path_a = root.string();
    request.scan_videos = true;
    request.threshold = 0.9;
    std::vector<std::string> handed;
    request.hooks.prewarm_videos = [&](std::vector<std::string> paths) {
        // The copy has to come first, because the paths are moved into the prewarm below.
        handed = paths;
        HlsContext context{state->data_dir / kHlsCacheFolder, "", state->db,
                           [this](const Json& payload) { (void)ready.emit("hls_ready", payload); }};
        spawn_hls_prewarm(std::move(context), state->scan_running, std::move(paths));
    };
    ::testing::internal::CaptureStderr();
    auto scanned = tessil::block_on(run_scan(std::move(request)));
    // Capture ends before the first ASSERT, which could otherwise return with stderr still
    // redirected.
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(scanned.is_error()) << scanned.error().text();
    EXPECT_EQ(std::set<std::string>(handed.begin(), handed.end()),
              std::set<std::string>(videos.begin(), videos.end()));
    EXPECT_NE(log.find("[scan] prewarm HLS: 3 не-native видео (width 480)"), std::string::npos)
        << log;

    // The scan's end does not mean the encodes are done, so the test waits for one event per clip.
    ASSERT_TRUE(ready.wait_for_events(3));
    ASSERT_EQ(ready.events().size(), 3u);
    std::vector<std::string> order;
    for (const std::string& video : testing::prewarm_encodes(ffmpeg, videos))
        order.push_back(fs::path(video).filename().string());
    ASSERT_EQ(order.size(), 3u);
    // The two ten-second clips tie and may come in either order; the forty-second one, though made
    // first, must be last.
    EXPECT_EQ(std::set<std::string>(order.begin(), order.begin() + 2),
              (std::set<std::string>{"ten-a.wmv", "ten-b.wmv"}));
    EXPECT_EQ(order[2], "forty.wmv");
}

} // namespace
} // namespace pairwick
