/*
 * Checks that a video gets one JPEG poster, kept in a cache folder under the data folder and made
 * anew when the video is replaced. A request grabs the frame at 1 s and, if that gives no file,
 * the one at 0 s; when both fail, the error carries what ffmpeg printed. The wrapper around ffmpeg
 * counts the runs and, in some tests, stands in for it with a shell script. The last test starts
 * requests side by side to show that the slots limit the grabs and that requests for one video
 * share a grab.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>

#include "support/temp_folder.h"
#include "support/test_media.h"
#include "tessil/runtime.h"
#include "video/cache_entry.h"
#include "video/posters.h"
#include "video_fixtures.h"

namespace fs = std::filesystem;
namespace pairwick {

namespace {

const std::vector<std::string> kH264{"-c:v",      "libx264",  "-preset",
                                     "ultrafast", "-pix_fmt", "yuv420p"};

// Looks for the JPEG start marker ff d8 and end marker ff d9. The end marker catches a file that
// was cut off while being written, and the size limit a file with little more than the markers.
bool is_jpeg(const fs::path& file) {
    const std::string bytes = testing::read_file(file);
    return bytes.size() > 100 && bytes.starts_with("\xff\xd8") && bytes.ends_with("\xff\xd9");
}

class Posters : public ::testing::Test {
  protected:
    tessil::ErrorOr<std::string> poster(const std::string& video) {
        return tessil::block_on(make_video_poster(data, video));
    }

    testing::TempFolder folder;
    // Declared after folder because its initialiser uses it.
    fs::path data = folder / "data";
};

// The most runs that were between their "start" and "end" lines at one time.
size_t most_at_once(const fs::path& timeline) {
    std::vector<std::pair<long long, int>> events;
    std::ifstream in(timeline);
    std::string word;
    long long time = 0;
    while (in >> word >> time)
        events.emplace_back(time, word == "start" ? 1 : -1);
    // Pairs sort by time and then by step, so at equal times an end (-1) comes before a start (1)
    // and the two do not count as overlapping. Starts at 10 and 20, an end and a start at 30 and
    // ends at 40 and 50 give 1, 2, 1, 2, 1, 0, so the most is 2.
    std::sort(events.begin(), events.end());
    int running = 0;
    int most = 0;
    for (const auto& [at, step] : events)
        most = std::max(most, running += step);
    return static_cast<size_t>(most);
}

} // namespace

TEST_F(Posters, made_once_then_taken_from_the_cache) {
    const std::string video = folder.file("clip.mp4");
    testing::make_clip(video, 3, kH264);
    testing::FfmpegWrapper ffmpeg(folder);
    auto made = poster(video);
    ASSERT_FALSE(made.is_error()) << made.error().text();
    EXPECT_EQ(made.value(),
              (data / "poster_cache" / ("nx_poster_" + path_cache_key(video) + ".jpg")).string());
    EXPECT_EQ(made.value(), poster_file_path(data, video).string());
    EXPECT_TRUE(is_jpeg(made.value()));
    // The full listing also shows that no temporary file stays beside the poster.
    EXPECT_EQ(testing::names_in(data / "poster_cache"),
              std::vector<std::string>{"nx_poster_" + path_cache_key(video) + ".jpg"});
    ASSERT_EQ(ffmpeg.runs().size(), 1u);
    // The seek stands before -i, where ffmpeg jumps in the input instead of decoding all frames up
    // to that point.
    EXPECT_TRUE(ffmpeg.runs()[0].starts_with("-ss 1.000 -threads 1 -autorotate 1 -i file:" + video +
                                             " -vframes 1 -f image2"))
        << ffmpeg.runs()[0];

    EXPECT_EQ(poster(video).value(), made.value());
    EXPECT_EQ(ffmpeg.runs().size(), 1u);
}

TEST_F(Posters, a_clip_shorter_than_a_second_gets_its_first_frame) {
    const std::string video = folder.file("short.mp4");
    // Half a second has no frame at 1 s, so the first grab comes back empty and a second one at 0
    // s follows.
    testing::make_clip(video, 0.5, kH264);
    testing::FfmpegWrapper ffmpeg(folder);
    auto made = poster(video);
    ASSERT_FALSE(made.is_error()) << made.error().text();
    EXPECT_TRUE(is_jpeg(made.value()));
    const auto runs = ffmpeg.runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_TRUE(runs[0].starts_with("-ss 1.000 "));
    EXPECT_TRUE(runs[1].starts_with("-ss 0.000 "));
}

TEST_F(Posters, a_file_replaced_at_its_path_gets_a_new_poster) {
    const std::string video = folder.file("clip.mp4");
    testing::make_clip(video, 2, kH264);
    const std::string first = testing::read_file(poster(video).value());

    const std::string other = folder.file("other.mp4");
    // A different picture from the first clip's. The poster keeps its name, so only its bytes can
    // show that it was made again.
    testing::make_clip(other, 2, kH264, {"-c:a", "aac"}, "smptebars=size=320x240:rate=25");
    // Keeps the change time that the rename sets apart from the time of the first poster, even
    // where file times advance in coarse steps.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fs::rename(other, video);
    auto again = poster(video);
    ASSERT_FALSE(again.is_error()) << again.error().text();
    EXPECT_TRUE(is_jpeg(again.value()));
    EXPECT_NE(testing::read_file(again.value()), first);
}

TEST_F(Posters, failures_say_what_ffmpeg_said) {
    const std::string text = folder.file("notes.mp4");
    testing::write_file(text, "not a video");
    auto failed = poster(text);
    ASSERT_TRUE(failed.is_error());
    EXPECT_TRUE(failed.error().text().starts_with("FFmpeg frame extraction failed: "))
        << failed.error().text();
    EXPECT_NE(failed.error().text().find("Invalid data found"), std::string::npos);
    // The path and the system's error stand here in place of ffmpeg's output, behind the same
    // prefix.
    EXPECT_EQ(poster(folder.file("missing.mp4")).error().text(),
              "FFmpeg frame extraction failed: " + folder.file("missing.mp4") +
                  ": No such file or directory (os error 2)");

    // ffmpeg says it succeeded but wrote no frame, at 1 s nor at 0 s.
    const std::string video = folder.file("clip.mp4");
    testing::make_clip(video, 1, kH264);
    // An exit status of 0 is not enough: success also needs the output file. Both runs print the
    // line, yet the error holds it once.
    testing::FfmpegWrapper ffmpeg(folder, "echo 'nothing encoded' >&2\nexit 0");
    EXPECT_EQ(poster(video).error().text(), "FFmpeg frame extraction failed: nothing encoded\n");
    EXPECT_EQ(ffmpeg.runs().size(), 2u);
    EXPECT_FALSE(fs::exists(poster_file_path(data, video)));
}

TEST_F(Posters, at_most_two_grabs_run_and_one_per_video) {
    const std::string frame = folder.file("frame.jpg");
    std::vector<std::string> videos;
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) {
        videos.push_back(folder.file(name));
        // These are not videos, but the script below does not read its input, so distinct paths
        // are all the test needs.
        testing::write_file(videos.back(), name);
    }
    testing::make_clip(frame, 0.04, {"-frames:v", "1"}, {});
    const fs::path timeline = folder / "timeline";
    // The loop leaves the last argument in out, which is the output file, and ${out#file:} strips
    // the prefix so that cp gets a plain path. The start and end lines carry nanoseconds, and the
    // sleep keeps a slot busy long enough for the other requests to meet it.
    testing::FfmpegWrapper ffmpeg(
        folder, "for a in \"$@\"; do out=\"$a\"; done\necho \"start $(date +%s%N)\" >> '" +
                    timeline.string() + "'\nsleep 0.4\ncp '" + frame +
                    "' \"${out#file:}\"\necho \"end $(date +%s%N)\" >> '" + timeline.string() +
                    "'");
    std::vector<tessil::JoinHandle<tessil::ErrorOr<std::string>>> requests;
    for (const std::string& video : videos)
        requests.push_back(tessil::spawn(make_video_poster(data, video)));
    // A second request for a video whose grab runs waits for that grab.
    requests.push_back(tessil::spawn(make_video_poster(data, videos[0])));
    for (auto& request : requests) {
        auto answer = request.wait().release_value();
        ASSERT_FALSE(answer.is_error()) << answer.error().text();
        EXPECT_TRUE(is_jpeg(answer.value()));
    }
    // Four requests but three videos: the repeated one adds no run.
    EXPECT_EQ(ffmpeg.runs().size(), 3u);
    // Equality checks both sides: more would break the limit, fewer would mean that the grabs did
    // not run side by side.
    EXPECT_EQ(most_at_once(timeline), kPosterSlots);
    // A slot that was not given back would slow or block later grabs.
    EXPECT_EQ(poster_slots().available(), kPosterSlots);
}

} // namespace pairwick
