/*
 * Checks the path from a video file to its catalogue row: building ffmpeg arguments, grabbing
 * frames at given times, and turning those frames into vectors and hashes with a small test model.
 * The lower-level calls write numbered JPEG files behind a prefix and leave them to the caller,
 * while analyse_video removes its own before it returns. That is why the tests list the sample
 * files left in the temporary folder. Unreadable, very short and hard to seek videos cover the
 * fallbacks.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "onnx_engine/siglip_test_models.h"
#include "platform/app_folders.h"
#include "support/temp_folder.h"
#include "support/test_media.h"
#include "tessil/runtime.h"
#include "video/sample_frames.h"
#include "video/video_fixtures.h"

namespace fs = std::filesystem;
namespace pairwick {

namespace {

// The private temporary folder is resolved once per process: each test (its own process under
// ctest) points it at a folder of its own before anything asks for it.
class SampleFrames : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::use_temp_folder(temp);
        // Asking here settles the folder for the whole process. If something had asked earlier,
        // the test would stop at this line instead of checking the wrong folder later.
        ASSERT_EQ(temp_dir().value(), temp);
    }

    testing::TempFolder folder;
    // Built from folder, so it has to be declared after it.
    fs::path temp = folder.path() / "tmp";
};

} // namespace

TEST_F(SampleFrames, grab_arguments) {
    // Without a filter the format is named with -f image2; with one, as in the next case, -vf and
    // -q:v take its place. -update 1 lets ffmpeg write a single image to a name that has no number
    // pattern.
    EXPECT_EQ(build_frame_grab_args("/in.mp4", "/out.jpg", "1.000", std::nullopt),
              (std::vector<std::string>{"-ss", "1.000", "-threads", "1", "-autorotate", "1", "-i",
                                        "file:/in.mp4", "-vframes", "1", "-f", "image2", "-update",
                                        "1", "-y", "file:/out.jpg"}));
    EXPECT_EQ(build_frame_grab_args("/in.mp4", "/out.jpg", "1.000", "scale=480:-2"),
              (std::vector<std::string>{"-ss", "1.000", "-threads", "1", "-autorotate", "1", "-i",
                                        "file:/in.mp4", "-vframes", "1", "-vf", "scale=480:-2",
                                        "-q:v", "2", "-update", "1", "-y", "file:/out.jpg"}));
    // Seeking after the input decodes from the start.
    EXPECT_EQ(build_frame_grab_args("/in.ts", "/out.jpg", "1.200", "scale=480:-2",
                                    SeekPlacement::AfterInput),
              (std::vector<std::string>{"-threads", "1", "-autorotate", "1", "-i", "file:/in.ts",
                                        "-ss", "1.200", "-vframes", "1", "-vf", "scale=480:-2",
                                        "-q:v", "2", "-update", "1", "-y", "file:/out.jpg"}));
    EXPECT_EQ(seek_text(2), "2.000");
    // Three decimals, rounded and not cut off: 12.3456 becomes 12.346.
    EXPECT_EQ(seek_text(12.3456), "12.346");
    EXPECT_EQ(frame_job_slots().available(), kFrameJobSlots);
}

TEST_F(SampleFrames, a_ten_second_clip_gives_four_frames_in_order) {
    const std::string video = (folder.path() / "clip.mp4").string();
    testing::make_test_video(video, "testsrc2=size=640x360", 10);
    const std::string prefix = new_sample_frame_prefix().release_value();
    EXPECT_TRUE(prefix.starts_with((temp / "nx_sample_").string()));
    // After the fixed part come 36 characters and one more. They differ from call to call, so that
    // jobs sharing the folder do not overwrite each other's frames.
    EXPECT_EQ(prefix.size(), (temp / "nx_sample_").string().size() + 36 + 1);
    EXPECT_NE(prefix, new_sample_frame_prefix().release_value());

    // The files are numbered from 0001 in the order of the times, so 6.0, the third time, becomes
    // 0003.jpg. The order of the result has to match even if the jobs finish in another order.
    auto frames = tessil::block_on(run_sample_frame_jobs(video, {2.0, 4.0, 6.0, 8.0}, prefix));
    ASSERT_FALSE(frames.is_error()) << frames.error().text();
    EXPECT_EQ(frames.value(), (std::vector<std::string>{prefix + "0001.jpg", prefix + "0002.jpg",
                                                        prefix + "0003.jpg", prefix + "0004.jpg"}));
    EXPECT_EQ(testing::sample_frame_files(temp).size(), 4u);
    // The frames belong to the caller. Removing them here leaves the check at the end of the test
    // to show what the failing calls left behind.
    for (const std::string& frame : frames.value())
        fs::remove(frame);

    // Content that ffmpeg cannot read gives no frame and leaves no file.
    const std::string garbage = (folder.path() / "garbage.mp4").string();
    testing::write_file(garbage, std::string(5000, '\x5a'));
    auto none = tessil::block_on(run_sample_frame_jobs(garbage, {2.0, 3.0}, prefix));
    ASSERT_TRUE(none.is_error());
    EXPECT_EQ(none.error().text(), "No sample frames extracted");
    // The index counts from 0 and the message from 1, so index 1 is reported as frame 2, with the
    // time to one decimal.
    EXPECT_EQ(
        tessil::block_on(extract_sample_frame(garbage, prefix + "x.jpg", 30.0, 1)).error().text(),
        "sample frame 2 (t=30.0) failed");
    EXPECT_EQ(testing::sample_frame_files(temp), std::vector<std::string>{});
}

// A fast seek into an H.264 transport stream with long keyframe intervals writes no frame; the
// grab then decodes from the start. A position past the last frame takes the frame at 0 s.
TEST_F(SampleFrames, every_frame_of_a_long_gop_stream_and_past_the_end) {
    // The name says MP4, but -f mpegts below makes the content a transport stream.
    const std::string stream = (folder.path() / "x.mp4").string();
    // Six seconds at 25 frames are 150 frames, fewer than the 250 that x264 allows between
    // keyframes by default, so there may be no keyframe near a position that is sought.
    testing::run_ffmpeg_tool({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=6",
                              "-c:v", "libx264", "-f", "mpegts", stream});
    testing::FfmpegWrapper ffmpeg(folder.path());
    // The engine runs a test model, so the frames go through the real embedding step.
    auto engine = testing::engine_on(testing::test_model("thumb768.onnx"));
    CatalogueRow row = tessil::block_on(analyse_video(stream, engine));
    // Leaves some room below 6 s, as the length of a transport stream is worked out from its
    // timestamps.
    ASSERT_GT(row.duration, 5.9);
    ASSERT_TRUE(row.vectors.has_value());
    // All four frames must arrive; a grab that stayed empty after a fast seek would leave fewer
    // vectors.
    EXPECT_EQ(row.vectors->size(), 4u);
    ASSERT_TRUE(row.dhashes.has_value());
    EXPECT_EQ(row.dhashes->size(), 4u);
    // analyse_video has cleaned up after itself, including after the grabs that had to be made
    // again.
    EXPECT_EQ(testing::sample_frame_files(temp), std::vector<std::string>{});
    // Each grab that came back empty was made again with the seek after the input.
    size_t after_input = 0;
    // Each comparison adds 0 or 1. A run with -ss straight after the input path is one that
    // decoded from the start.
    for (const std::string& run : ffmpeg.runs())
        after_input += run.find("-i file:" + stream + " -ss ") != std::string::npos;
    EXPECT_GE(after_input, 1u);

    const std::string clip = (folder.path() / "clip.mp4").string();
    testing::make_test_video(clip, "testsrc2=size=640x360", 10);
    const std::string prefix = new_sample_frame_prefix().release_value();
    // The clip lasts 10 s, so 11.0 has no frame. The call still succeeds, and its file must equal
    // the frame taken at 0 s byte for byte.
    auto past_end = tessil::block_on(extract_sample_frame(clip, prefix + "0001.jpg", 11.0, 0));
    ASSERT_FALSE(past_end.is_error()) << past_end.error().text();
    auto at_start = tessil::block_on(extract_sample_frame(clip, prefix + "0002.jpg", 0.0, 1));
    ASSERT_FALSE(at_start.is_error()) << at_start.error().text();
    EXPECT_EQ(testing::read_file(past_end.value()), testing::read_file(at_start.value()));
    // extract_sample_frame leaves its file in place too, so the test removes both.
    fs::remove(past_end.value());
    fs::remove(at_start.value());
}

TEST_F(SampleFrames, a_clip_becomes_a_row_with_four_embedded_frames_and_no_files_left) {
    const std::string video = (folder.path() / "clip.mp4").string();
    testing::make_test_video(video, "testsrc2=size=640x360", 10);
    auto engine = testing::engine_on(testing::test_model("thumb768.onnx"));
    CatalogueRow row = tessil::block_on(analyse_video(video, engine));
    EXPECT_EQ(row.path, video);
    EXPECT_EQ(row.size, fs::file_size(video));
    EXPECT_GT(row.mtime, 0);
    ASSERT_TRUE(row.phash.has_value());
    // The hash is text of 64 characters.
    EXPECT_EQ(row.phash->size(), 64u);
    EXPECT_EQ(row.resolution, "640x360");
    EXPECT_EQ(row.codec, "h264");
    EXPECT_EQ(row.duration, 10.0);
    EXPECT_EQ(row.fps, 25.0);
    ASSERT_TRUE(row.vectors.has_value());
    EXPECT_EQ(row.vectors->size(), 4u);
    // One vector per sampled frame, each with the 768 values that this model gives.
    EXPECT_EQ(row.vectors->front().size(), 768u);
    ASSERT_TRUE(row.dhashes.has_value());
    // There are as many difference hashes as vectors, since both come from the same four frames.
    EXPECT_EQ(row.dhashes->size(), 4u);
    EXPECT_GT(row.sharpness, 0);
    // Stays empty after this analysis, unlike the vectors and hashes.
    EXPECT_FALSE(row.text_fp.has_value());
    EXPECT_GT(row.last_scan, 0);
    EXPECT_EQ(testing::sample_frame_files(temp), std::vector<std::string>{});
}

TEST_F(SampleFrames, unreadable_and_tiny_videos_give_rows_without_vectors) {
    auto engine = testing::engine_on(testing::test_model("thumb768.onnx"));
    const std::string garbage = (folder.path() / "garbage.mp4").string();
    testing::write_file(garbage, std::string(5000, '\x5a'));
    const std::string short_clip = (folder.path() / "short.mp4").string();
    // Readable, but too short to be sampled, which sets it apart from the garbage file that cannot
    // be read at all.
    testing::make_test_video(short_clip, "testsrc2=size=320x240", 0.04);

    ::testing::internal::CaptureStderr();
    CatalogueRow unread = tessil::block_on(analyse_video(garbage, engine));
    CatalogueRow tiny = tessil::block_on(analyse_video(short_clip, engine));
    const std::string log = ::testing::internal::GetCapturedStderr();

    // A file that cannot be read still gives a row, with "Unknown" and zeros in place of the
    // values, and the reason goes to the log. A caller therefore cannot take the mere presence of
    // a row as a sign that the video was read.
    EXPECT_EQ(unread.resolution, "Unknown");
    EXPECT_EQ(unread.codec, "Unknown");
    EXPECT_EQ(unread.duration, 0);
    EXPECT_FALSE(unread.vectors.has_value());
    EXPECT_FALSE(unread.dhashes.has_value());
    EXPECT_EQ(unread.sharpness, 0);
    EXPECT_EQ(unread.phash->size(), 64u);
    EXPECT_NE(log.find("[video] cannot read " + garbage + ": "), std::string::npos) << log;
    EXPECT_NE(log.find("Invalid data found"), std::string::npos) << log;

    EXPECT_EQ(tiny.resolution, "320x240");
    // Above 0 shows that the clip was read, so the missing vectors come from its length and not
    // from a failed probe.
    EXPECT_GT(tiny.duration, 0);
    EXPECT_LE(tiny.duration, kMinSampledSeconds);
    EXPECT_FALSE(tiny.vectors.has_value());
    EXPECT_EQ(testing::sample_frame_files(temp), std::vector<std::string>{});
}

} // namespace pairwick
