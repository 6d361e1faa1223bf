/*
 * Checks how the text ffmpeg prints becomes a VideoInfo, from single time strings up to real runs.
 * The parsers are fed written banners, so odd cases need no media files; the probe is then run on
 * a generated clip and on inputs that ffmpeg cannot read, and the catalogue lookup on a row
 * written by the test. Facts that cannot be found come back as Unknown or 0, while an error is
 * kept for cases such as an invalid path or a damaged row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "db/catalogue_db.h"
#include "db/catalogue_statements.h"
#include "support/temp_folder.h"
#include "support/test_media.h"
#include "tessil/runtime.h"
#include "video/video_probe.h"

namespace fs = std::filesystem;
namespace pairwick {

namespace {

// The first three arguments are all strings, so swapping two of them still compiles: size, codec,
// container.
VideoInfo info(std::string resolution, std::string codec, std::string format, double duration,
               double fps) {
    return VideoInfo{std::move(resolution), std::move(codec), std::move(format), duration, fps};
}

// The codec tag 0x31637661 stands before 640x360 on the same line and also looks like digits
// around an x, so a search for the size has to get past it.
constexpr char kMp4Banner[] =
    "ffmpeg version 5.1.8-0+deb12u1 Copyright (c) 2000-2025 the FFmpeg developers\n"
    "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'file:/v/a.mp4':\n"
    "  Metadata:\n"
    "    major_brand     : isom\n"
    "  Duration: 00:00:10.00, start: 0.000000, bitrate: 1870 kb/s\n"
    "  Stream #0:0[0x1](und): Video: h264 (Constrained Baseline) (avc1 / 0x31637661), "
    "yuv420p(progressive), 640x360 [SAR 1:1 DAR 16:9], 1794 kb/s, 25 fps, 25 tbr, 12800 tbn "
    "(default)\n"
    "  Stream #0:1[0x2](und): Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, mono, fltp\n"
    "At least one output file must be specified\n";

} // namespace

TEST(VideoProbe, hms_times) {
    // 01:02:03.5 is 3600 + 120 + 3.5 = 3723.5. Text that does not have exactly three parts gives 0
    // as a whole, but a part that is no number counts as 0 by itself, so x:01:00 is still 60. A
    // leading plus is accepted and a leading blank is not, which is why the hour in " 1:00:00" is
    // lost.
    struct Case {
        const char* text;
        double seconds;
    } cases[] = {
        {"00:00:10.00", 10.0},
        {"01:02:03.5", 3723.5},
        {"N/A", 0},
        {"02:03", 0},
        {"1:2:3:4", 0},
        {"x:01:00", 60},
        {" 1:00:00", 0},
        {"+1:00:00", 3600},
        {"", 0},
        {"::", 0},
        {"0:0:1e1", 10.0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(parse_hms_seconds(c.text), c.seconds) << c.text;
}

TEST(VideoProbe, banner_cases) {
    // The two kinds of line follow opposite rules. Stream facts come from the first Video: line,
    // even when that is cover art: mjpeg stays although hevc follows, and its 8x8 gives no size.
    // For Duration: the last line counts, so 5 s followed by 7.5 s gives 7.5. A Video: with no
    // word after it gives an empty codec, not Unknown. Only a number before fps is a frame rate;
    // 90k tbr leaves it at 0.
    struct Case {
        std::string name;
        std::string banner;
        VideoInfo expected;
    } cases[] = {
        {"an MP4 of ffmpeg 5.1", kMp4Banner,
         info("640x360", "h264", "mov,mp4,m4a,3gp,3g2,mj2", 10.0, 25)},
        {"N/A duration",
         "Input #0, mpegts, from 'file:/v/live.ts':\n  Duration: N/A, start: 1.4, bitrate: N/A\n"
         "  Stream #0:0[0x100]: Video: mpeg2video (Main) ([2][0][0][0] / 0x0002), yuv420p(tv), "
         "720x576 [SAR 16:15 DAR 4:3], 25 fps, 25 tbr, 90k tbn\n",
         info("720x576", "mpeg2video", "mpegts", 0, 25)},
        {"a 0x codec tag is no size", "  Stream #0:0: Video: rawvideo, 0x32315659, 0x4000\n",
         info("Unknown", "rawvideo", "Unknown", 0, 0)},
        {"only the first Video: line",
         "  Stream #0:0: Video: mjpeg (Baseline), yuvj420p(pc), 8x8, 90k tbr (attached pic)\n"
         "  Stream #0:1: Video: hevc (Main), yuv420p, 1920x1080, 30 fps\n",
         info("Unknown", "mjpeg", "Unknown", 0, 0)},
        {"cover art only",
         "  Stream #0:1: Video: png, rgba(pc), 600x600, 90k tbr, 90k tbn (attached pic)\n",
         info("600x600", "png", "Unknown", 0, 0)},
        {"leading zeros and plus", "  Stream #0:0: Video: vp9, yuv420p, 0640x+0360, 29.97 fps\n",
         info("640x360", "vp9", "Unknown", 0, 29.97)},
        {"no word after Video:", "  Stream #0:0: Video:\n", info("Unknown", "", "Unknown", 0, 0)},
        {"a comma stuck to the codec", "  Stream #0:0: Video: h264, yuv420p, 1280x720\n",
         info("1280x720", "h264", "Unknown", 0, 0)},
        // Progress lines end with "\r" only; the line after them is still read.
        {"progress lines",
         "frame=  1 fps=0.0\rframe=  2 fps=0.0\r  Duration: 00:01:00.00, start: 0\r\n"
         "Input #0, matroska,webm, from 'x':\n",
         info("Unknown", "Unknown", "matroska,webm", 60, 0)},
        {"the last Duration: wins", "  Duration: 00:00:05.00, start\n  Duration: 00:00:07.50\n",
         info("Unknown", "Unknown", "Unknown", 7.5, 0)},
        {"text that is not ffmpeg's", "hello\nworld", info("Unknown", "Unknown", "Unknown", 0, 0)},
    };
    // The whole VideoInfo is compared, so a fact filled in where none was expected fails as well.
    for (const Case& c : cases)
        EXPECT_EQ(parse_video_banner(c.banner), c.expected) << c.name;
}

TEST(VideoProbe, a_generated_clip_and_a_text_file) {
    testing::TempFolder folder;
    const std::string video = (folder.path() / "clip.mp4").string();
    testing::make_test_video(video, "testsrc2=size=640x360", 10);
    auto probed = tessil::block_on(probe_video_with_ffmpeg(video));
    ASSERT_FALSE(probed.is_error()) << probed.error().text();
    // The comparison is exact, for the duration too, so the clip has to be reported as 10 s at 25
    // frames per second without rounding.
    EXPECT_EQ(probed.value(), info("640x360", "h264", "mov,mp4,m4a,3gp,3g2,mj2", 10.0, 25));

    const std::string text = (folder.path() / "notes.mp4").string();
    // The name says MP4 but the content does not. ffmpeg runs and fails on it, which the probe
    // gives as empty facts and not as an error.
    testing::write_file(text, "just words, not a video\n");
    auto unread = tessil::block_on(probe_video_with_ffmpeg(text));
    ASSERT_FALSE(unread.is_error()) << unread.error().text();
    EXPECT_EQ(unread.value(), VideoInfo{});
    // The reason is lost in the empty facts; the report keeps ffmpeg's last line, where it can
    // still be read.
    auto report = tessil::block_on(probe_video_report(text));
    EXPECT_NE(report.value().last_line.find("Invalid data found"), std::string::npos)
        << report.value().last_line;

    // What ffmpeg makes of a file it cannot open: no facts, no error.
    for (std::string unopened : {std::string("clip.mp4"), folder.path().string(), video + ".gone"})
        EXPECT_EQ(tessil::block_on(probe_video_with_ffmpeg(unopened)).value(), VideoInfo{})
            << unopened;
    // The byte ff cannot occur in UTF-8. Such a path is an error with its own text, unlike the
    // paths above, which are well formed but cannot be opened as a video.
    EXPECT_EQ(tessil::block_on(probe_video_with_ffmpeg(video + "\xff")).error().text(),
              "Invalid video path");
}

TEST(VideoProbe, cached_facts_come_from_the_catalogue_row) {
    testing::TempFolder folder;
    auto db = open_catalogue((folder.path() / kCatalogueFileName).string()).release_value();
    CatalogueRow row;
    row.path = "/videos/a.mp4";
    row.duration = 12.5;
    row.resolution = "1920x1080";
    row.codec = "hevc";
    // A batch of one row, viewed in place.
    ASSERT_FALSE(catalogue_upsert_batch(*db, std::span(&row, 1)).is_error());

    auto found = lookup_cached_video_info(*db, "/videos/a.mp4");
    ASSERT_FALSE(found.is_error()) << found.error().text();
    ASSERT_TRUE(found.value().has_value());
    EXPECT_EQ(found.value()->duration, 12.5);
    EXPECT_EQ(found.value()->resolution, "1920x1080");
    EXPECT_EQ(found.value()->codec, "hevc");
    // The path is matched with its case, so A.mp4 is not a.mp4. A row that is absent gives an
    // empty optional and no error.
    EXPECT_FALSE(lookup_cached_video_info(*db, "/videos/A.mp4").value().has_value());

    // x'00ff' stores a blob where the codec's text belongs, which SQLite allows in an ordinary
    // table. The row is still found but its codec cannot be read as text, and that has to be an
    // error, so that a damaged row is not mistaken for an absent one.
    ASSERT_FALSE(db->reader->lock()
                     ->execute("UPDATE metadata SET codec = x'00ff' WHERE path = '/videos/a.mp4'")
                     .is_error());
    EXPECT_TRUE(lookup_cached_video_info(*db, "/videos/a.mp4").is_error());
}

} // namespace pairwick
