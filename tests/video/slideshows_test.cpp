/*
 * Tests the slideshow arithmetic on plain numbers first, then runs build_slideshow on small
 * generated clips. The fixture points the temporary folder at a private one, where frames and
 * sound tracks appear, while posters belong to the separate data folder. FfmpegWrapper logs the
 * ffmpeg runs, from which a test tells whether work was done, reused or replaced by a fallback.
 * Giving a catalogue saves the probe, and so shifts the count and the positions of the runs in
 * that log.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/app_folders.h"
#include "support/temp_folder.h"
#include "support/test_media.h"
#include "tessil/runtime.h"
#include "video/cache_entry.h"
#include "video/posters.h"
#include "video/slideshows.h"
#include "video_fixtures.h"

namespace fs = std::filesystem;
namespace pairwick {

namespace {

const std::vector<std::string> kH264{"-c:v",      "libx264",  "-preset",
                                     "ultrafast", "-pix_fmt", "yuv420p"};

// Each test runs in its own process under ctest, so the private temporary folder is its own.
class Slideshows : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::use_temp_folder(temp);
        // The expected paths are built from `temp`, so the test stops here if the program would
        // write elsewhere.
        ASSERT_EQ(temp_dir().value(), temp);
    }

    // With no `db` the video's facts come from an ffmpeg probe, which counts as a run. A failed
    // build marks the test as failed and gives empty facts, so the caller must not index `frames`
    // unchecked.
    SlideshowInfo slideshow(const std::string& video, CatalogueDb* db = nullptr) {
        auto built = tessil::block_on(build_slideshow(db, data, video));
        EXPECT_FALSE(built.is_error()) << built.error().text();
        return built.is_error() ? SlideshowInfo{} : built.release_value();
    }
    // Numbers start at 0001. The key is taken from the path, so a new file at the same path is
    // expected under the same names.
    std::vector<std::string> frames_named(const std::string& video, size_t count) {
        std::vector<std::string> frames;
        for (size_t i = 1; i <= count; ++i)
            frames.push_back(
                (temp / fmt::format("nx_slideshow_{}_{:04}.jpg", path_cache_key(video), i))
                    .string());
        return frames;
    }
    std::string track_of(const std::string& video) {
        return (temp / fmt::format("nx_audio_{}.mp3", path_cache_key(video))).string();
    }

    // Must stay first: members are initialised in the order declared, and the two paths below are
    // built from it.
    testing::TempFolder folder;
    fs::path temp = folder / "tmp";
    fs::path data = folder / "data";
};

} // namespace

TEST(SlideshowPlan, frame_counts_rates_and_seeks) {
    struct Case {
        double duration;
        size_t count;
        const char* filter;
    };
    // The counts fit one frame per 3 seconds, rounded and held between 8 and 30: 25.5 s gives 8.5
    // and so 9, 25.4 s gives 8, and 200 s gives 30. The rate is the count over the duration, 9 /
    // 25.5 = 0.35294, with durations below one second taken as 1, so that zero and negative ones
    // still give a usable rate of 8.
    const Case cases[] = {
        {60, 20, "fps=0.33333,scale=640:-2"},  {10, 8, "fps=0.80000,scale=640:-2"},
        {25.5, 9, "fps=0.35294,scale=640:-2"}, {200, 30, "fps=0.15000,scale=640:-2"},
        {0, 8, "fps=8.00000,scale=640:-2"},    {-4, 8, "fps=8.00000,scale=640:-2"},
        {0.1, 8, "fps=8.00000,scale=640:-2"},  {25.4, 8, "fps=0.31496,scale=640:-2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(slideshow_frame_count(c.duration), c.count) << c.duration;
        EXPECT_EQ(slideshow_filter(c.duration, c.count), c.filter) << c.duration;
    }
    // NaN compares false with everything and could slip through a plain range check; it has to
    // give the smallest count.
    EXPECT_EQ(slideshow_frame_count(std::nan("")), 8u);
    // Each time is the middle of an equal share: 16 s over 8 frames is 2 s each, so the first is
    // at 1 and the last at 15.
    EXPECT_EQ(slideshow_seek_times(16, 8), (std::vector<double>{1, 3, 5, 7, 9, 11, 13, 15}));
    const std::vector<double> short_seeks = slideshow_seek_times(0, 8);
    ASSERT_EQ(short_seeks.size(), 8u);
    // From 0.05 to 0.75 in seven steps is 0.1 s a step, so even a video of unknown length gets
    // distinct times.
    EXPECT_NEAR(short_seeks.front(), 0.05, 1e-9);
    EXPECT_NEAR(short_seeks.back(), 0.75, 1e-9);
}

TEST_F(Slideshows, one_pass_gives_the_frames_and_a_sound_track_that_are_reused) {
    const std::string video = folder.file("clip.mp4");
    testing::make_clip(video, 10, kH264);
    testing::FfmpegWrapper ffmpeg(folder);
    const SlideshowInfo info = slideshow(video);
    EXPECT_NEAR(info.duration, 10, 0.1);
    EXPECT_EQ(info.resolution, "320x240");
    EXPECT_EQ(info.frames, frames_named(video, 8));
    EXPECT_EQ(info.audio_path, track_of(video));
    for (const std::string& frame : info.frames)
        EXPECT_TRUE(testing::read_file(frame).starts_with("\xff\xd8")) << frame;
    // The probe, the pass and the sound; no name of a run's own is left.
    ASSERT_EQ(ffmpeg.runs().size(), 3u);
    // 10 s gives the minimum of 8 frames, and 8 / 10 is the rate of 0.8.
    EXPECT_NE(ffmpeg.runs()[1].find("-vf fps=0.80000,scale=640:-2 -frames:v 8 -q:v 3"),
              std::string::npos)
        << ffmpeg.runs()[1];
    // Eight frames and one sound track.
    EXPECT_EQ(testing::names_in(temp).size(), 9u);

    EXPECT_EQ(slideshow(video).frames, info.frames);
    EXPECT_EQ(ffmpeg.runs().size(), 4u) << "only the probe runs again";
}

TEST_F(Slideshows, catalogued_facts_are_taken_and_a_silent_video_has_no_sound) {
    const std::string video = folder.file("silent.mp4");
    testing::make_clip(video, 4, kH264, {});
    // The row says 25.5 s for a clip of 4 s, so the duration checked below can only have come from
    // the catalogue.
    auto db = testing::catalogue_with(folder, {{video, "h264", 25.5}});
    testing::FfmpegWrapper ffmpeg(folder);
    const SlideshowInfo info = slideshow(video, db.get());
    EXPECT_EQ(info.duration, 25.5);
    EXPECT_EQ(info.resolution, "320x240");
    EXPECT_EQ(info.audio_path, std::nullopt);
    // The pass asks for 9 frames of a 4 s clip at 9 / 25.5 per second: ffmpeg gives what it has.
    EXPECT_FALSE(info.frames.empty());
    // The pass being the first run shows that no probe went before it.
    EXPECT_NE(ffmpeg.runs()[0].find("-frames:v 9"), std::string::npos);
    EXPECT_EQ(testing::files_with_prefix(temp, "nx_audio_"), std::vector<std::string>{});
}

TEST_F(Slideshows, a_failed_pass_falls_back_to_one_grab_per_frame) {
    const std::string video = folder.file("clip.mp4");
    testing::make_clip(video, 16, kH264);
    auto db = testing::catalogue_with(folder, {{video, "h264", 16}});
    // The wrapper logs a run before this body decides on it, so the refused pass is counted too.
    // Only arguments holding fps= are refused; the single grabs seek with -ss and reach the real
    // ffmpeg.
    testing::FfmpegWrapper ffmpeg(folder,
                                  "case \"$*\" in *fps=*) echo 'pass refused' >&2; exit 1;; esac\n"
                                  "exec \"$REAL\" \"$@\"");
    const SlideshowInfo info = slideshow(video, db.get());
    EXPECT_EQ(info.frames, frames_named(video, 8));
    const auto runs = ffmpeg.runs();
    // One refused pass, eight grabs and one sound track; the catalogue saves the probe.
    ASSERT_EQ(runs.size(), 10u);
    std::vector<std::string> seeks;
    // The time starts after the four characters of "-ss ". In "-ss 1.000 " the next blank is at 9,
    // so 9 - 4 = 5 characters are taken.
    for (const std::string& run : runs)
        if (run.starts_with("-ss "))
            seeks.push_back(run.substr(4, run.find(' ', 4) - 4));
    // The order in which the grabs were logged is not part of the test. Sorting is by number,
    // since as text 11.000 would come before 3.000.
    std::sort(seeks.begin(), seeks.end(), [](const std::string& a, const std::string& b) {
        return std::stod(a) < std::stod(b);
    });
    EXPECT_EQ(seeks, (std::vector<std::string>{"1.000", "3.000", "5.000", "7.000", "9.000",
                                               "11.000", "13.000", "15.000"}));
    EXPECT_EQ(testing::names_in(temp).size(), 9u);
}

TEST_F(Slideshows, the_poster_stands_in_when_no_frame_can_be_made) {
    const std::string video = folder.file("clip.mp4");
    testing::make_clip(video, 2, kH264);
    // With the facts in the catalogue, a broken ffmpeg fails the frames and not an earlier probe.
    auto db = testing::catalogue_with(folder, {{video, "h264", 2}});
    {
        // The inner scope matters: leaving it puts the real ffmpeg back, which make_video_poster
        // needs.
        testing::FfmpegWrapper failing(folder, "exit 1");
        auto failed = tessil::block_on(build_slideshow(db.get(), data, video));
        ASSERT_TRUE(failed.is_error());
        EXPECT_EQ(failed.error().text(), "Failed to extract any slideshow frames");
    }
    const std::string poster = tessil::block_on(make_video_poster(data, video)).release_value();
    testing::FfmpegWrapper failing(folder, "exit 1");
    const SlideshowInfo info = slideshow(video, db.get());
    EXPECT_EQ(info.frames, std::vector<std::string>{poster});
    EXPECT_EQ(info.duration, 2);
    EXPECT_EQ(info.audio_path, std::nullopt);
    // The poster lies outside the temporary folder, and neither failed build may leave anything in
    // it.
    EXPECT_EQ(testing::names_in(temp), std::vector<std::string>{});
}

TEST_F(Slideshows, a_file_replaced_at_its_path_gets_new_frames_and_sound) {
    const std::string video = folder.file("clip.mp4");
    testing::make_clip(video, 3, kH264);
    const SlideshowInfo first = slideshow(video);
    // The contents are read now because the second build writes to the same names.
    const std::string first_frame = testing::read_file(first.frames[0]);
    const std::string first_track = testing::read_file(*first.audio_path);

    const std::string other = folder.file("other.mp4");
    // Another picture and another sample rate, so that both the frames and the track must differ
    // in their bytes.
    testing::make_clip(other, 3, kH264, {"-c:a", "aac", "-ar", "22050"},
                       "smptebars=size=320x240:rate=25");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fs::rename(other, video);
    const SlideshowInfo again = slideshow(video);
    // Same names but new contents: finding a file under the expected name is not enough to reuse
    // it.
    EXPECT_EQ(again.frames, first.frames);
    EXPECT_NE(testing::read_file(again.frames[0]), first_frame);
    EXPECT_NE(testing::read_file(*again.audio_path), first_track);
}

} // namespace pairwick
