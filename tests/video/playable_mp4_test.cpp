/*
 * Checks, against real ffmpeg runs, when a video is remuxed into an MP4 in a cache folder and when
 * it is left as it is. Each test makes small clips, puts a wrapper in front of ffmpeg that records
 * its command lines, and asks for a playable copy through the fixture. The answer is either the
 * path of the copy or nothing, and the number of recorded runs shows whether work was done or
 * skipped. Clips are made before the wrapper whose runs are counted, so that making them cannot
 * add to the count.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/temp_folder.h"
#include "support/test_media.h"
#include "tessil/runtime.h"
#include "video/cache_entry.h"
#include "video/native_playability.h"
#include "video/playable_mp4.h"
#include "video_fixtures.h"

namespace fs = std::filesystem;
namespace pairwick {

namespace {

const std::vector<std::string> kH264{"-c:v",      "libx264",  "-preset",
                                     "ultrafast", "-pix_fmt", "yuv420p"};

// The list is taken by value, so the shared kH264 stays unchanged when a test adds its own
// arguments.
std::vector<std::string> with(std::vector<std::string> args,
                              std::initializer_list<std::string> more) {
    args.insert(args.end(), more);
    return args;
}

class PlayableMp4 : public ::testing::Test {
  protected:
    // Blocks until the answer is there, so two calls through here can never overlap. Without a
    // catalogue the codec has to come from a probe, which counts as an ffmpeg run; with a
    // catalogued codec only the remux runs.
    std::optional<std::string> ensure(const std::string& path, CatalogueDb* db = nullptr) {
        return tessil::block_on(ensure_playable_mp4(db, cache, path));
    }
    // The name depends on the path of the source and not on its content, so a file replaced at the
    // same path maps to the same copy.
    fs::path copy_of(const std::string& path) { return cache / (path_cache_key(path) + ".mp4"); }

    testing::TempFolder folder;
    // Must stay below folder: members are initialised in order of declaration, and this one reads
    // folder.path().
    fs::path cache = mp4_cache_dir(folder.path());
};

} // namespace

TEST_F(PlayableMp4, only_files_that_need_it_are_copied) {
    const std::string faststart = folder.file("faststart.mp4");
    // The capital letters show that the extension is matched without regard to case.
    const std::string plain = folder.file("CLIP.MP4");
    const std::string ts_named_mp4 = folder.file("ts.mp4");
    const std::string wmv_h264 = folder.file("h264.wmv");
    const std::string wmv2 = folder.file("old.wmv");
    // Matroska under a name the webview has no demuxer for.
    const std::string hevc_vid = folder.file("hevc.vid");
    testing::make_clip(faststart, 1, with(kH264, {"-movflags", "+faststart"}));
    testing::make_clip(plain, 1, kH264);
    // An explicit -f overrides the container ffmpeg would choose from the .mp4 name, so name and
    // content disagree here.
    testing::make_clip(ts_named_mp4, 1, with(kH264, {"-f", "mpegts"}));
    testing::make_clip(wmv_h264, 1, kH264, {"-c:a", "wmav2"});
    testing::make_clip(wmv2, 1, {"-c:v", "wmv2"}, {"-c:a", "wmav2"});
    testing::make_clip(hevc_vid, 1,
                       {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                        "log-level=error", "-f", "matroska"},
                       {});

    testing::FfmpegWrapper ffmpeg(folder);
    EXPECT_EQ(ensure(faststart), std::nullopt);
    // It plays as it is; a stream copy would change nothing the webview needs.
    EXPECT_EQ(ensure(ts_named_mp4), std::nullopt);
    EXPECT_EQ(ensure(wmv2), std::nullopt);
    for (const std::string& copied : {plain, wmv_h264, hevc_vid}) {
        SCOPED_TRACE(copied);
        auto copy = ensure(copied);
        ASSERT_TRUE(copy);
        EXPECT_EQ(*copy, copy_of(copied).string());
        const std::vector<std::string> boxes = testing::top_level_boxes(*copy);
        // Stops the test before the indexing below could read past the end of a short list.
        ASSERT_GE(boxes.size(), 2u);
        EXPECT_EQ(boxes[0], "ftyp");
        // With moov straight after ftyp the index precedes the media data, so a player can start
        // without reading to the end of the file.
        EXPECT_EQ(boxes[1], "moov");
    }
    // The remux writes under the .part.mp4 name, and nothing may remain there once the copy has
    // its final name.
    EXPECT_FALSE(fs::exists(cache / (path_cache_key(plain) + ".part.mp4")));
    // Six probes and three remuxes, one of them twice: MP4 takes no WMA sound, so the copy of
    // the WMV file is made without it.
    EXPECT_EQ(ffmpeg.runs().size(), 10u);

    // A second request takes the copy at once.
    EXPECT_EQ(ensure(plain), copy_of(plain).string());
    // Still 10: a current copy is returned without even a probe, though no catalogue was given.
    EXPECT_EQ(ffmpeg.runs().size(), 10u);
}

TEST_F(PlayableMp4, catalogued_codecs_that_no_copy_helps_run_no_ffmpeg) {
    const std::string mkv = folder.file("a.mkv");
    const std::string wmv = folder.file("b.wmv");
    const std::string unknown = folder.file("c.wmv");
    for (const std::string& path : {mkv, wmv, unknown})
        testing::write_file(path, "catalogued");
    // The files hold plain text, so the answers can rest only on the codecs listed here. "Unknown"
    // counts as an answer too and starts no probe.
    auto db = testing::catalogue_with(folder,
                                      {{mkv, "mpeg4", 1}, {wmv, "wmv2", 1}, {unknown, "Unknown"}});
    testing::FfmpegWrapper ffmpeg(folder);
    for (const std::string& path : {mkv, wmv, unknown})
        EXPECT_EQ(ensure(path, db.get()), std::nullopt) << path;
    // Comparing whole lists instead of sizes makes a failure print the command lines that ran.
    EXPECT_EQ(ffmpeg.runs(), std::vector<std::string>{});
}

TEST_F(PlayableMp4, two_parallel_calls_run_one_ffmpeg) {
    const std::string plain = folder.file("plain.mp4");
    testing::make_clip(plain, 2, kH264);
    auto db = testing::catalogue_with(folder, {{plain, "h264", 2}});
    // Slow enough that the second call arrives while the first remuxes.
    testing::FfmpegWrapper ffmpeg(folder, "sleep 0.5\nexec \"$REAL\" \"$@\"");
    // Both calls are spawned before either is waited for; ensure() would finish the first before
    // starting the second, and the test would then show only a cache hit.
    auto first = tessil::spawn(ensure_playable_mp4(db.get(), cache, plain));
    auto second = tessil::spawn(ensure_playable_mp4(db.get(), cache, plain));
    EXPECT_EQ(first.wait().release_value(), copy_of(plain).string());
    EXPECT_EQ(second.wait().release_value(), copy_of(plain).string());
    // The codec comes from the catalogue, so the single run is the remux that both callers share.
    EXPECT_EQ(ffmpeg.runs().size(), 1u);
}

TEST_F(PlayableMp4, a_failed_copy_with_audio_is_tried_again_without) {
    const std::string plain = folder.file("plain.mp4");
    testing::make_clip(plain, 1, kH264);
    auto db = testing::catalogue_with(folder, {{plain, "h264", 1}});
    // The pattern looks through all arguments joined together and fails just the run that maps the
    // audio stream; any other run goes on to the real ffmpeg.
    testing::FfmpegWrapper ffmpeg(folder,
                                  "case \"$*\" in *0:a:0*) exit 1;; esac\nexec \"$REAL\" \"$@\"");
    EXPECT_EQ(ensure(plain, db.get()), copy_of(plain).string());
    const auto runs = ffmpeg.runs();
    ASSERT_EQ(runs.size(), 2u);
    // The question mark makes the mapping optional for ffmpeg, so a video without sound does not
    // fail for that reason.
    EXPECT_NE(runs[0].find("-map 0:a:0?"), std::string::npos);
    EXPECT_EQ(runs[1].find("0:a:0"), std::string::npos);
    // The file: prefix keeps ffmpeg from reading a colon in a path as a protocol name.
    EXPECT_EQ(runs[1], "-y -i file:" + plain + " -map 0:v:0 -c copy -movflags +faststart file:" +
                           (cache / (path_cache_key(plain) + ".part.mp4")).string());

    // Both attempts fail: no copy, and nothing under the final name.
    const std::string other = folder.file("other.mp4");
    testing::make_clip(other, 1, kH264);
    testing::FfmpegWrapper failing(folder, "exit 1");
    EXPECT_EQ(ensure(other, db.get()), std::nullopt);
    EXPECT_FALSE(fs::exists(copy_of(other)));
}

TEST_F(PlayableMp4, a_file_replaced_at_its_path_gets_a_new_copy) {
    const std::string plain = folder.file("plain.mp4");
    testing::make_clip(plain, 1, kH264);
    auto db = testing::catalogue_with(folder, {{plain, "h264", 1}});
    ASSERT_EQ(ensure(plain, db.get()), copy_of(plain).string());
    const auto first_size = fs::file_size(copy_of(plain));

    // Made elsewhere before the copy, then moved over the path: its modification time is older
    // than the copy, its change time is not.
    const std::string longer = folder.file("longer.mp4");
    testing::make_clip(longer, 3, kH264);
    // An hour back, a check of modification times alone would take the old copy for current.
    fs::last_write_time(longer, fs::last_write_time(copy_of(plain)) - std::chrono::hours(1));
    // File times can advance in steps of some milliseconds; the pause puts the change time set by
    // the rename clearly after the copy was made.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fs::rename(longer, plain);
    EXPECT_FALSE(cache_entry_is_current(copy_of(plain), plain));
    ASSERT_EQ(ensure(plain, db.get()), copy_of(plain).string());
    // Both copies have the same name, so the size tells them apart: three seconds of video against
    // one.
    EXPECT_GT(fs::file_size(copy_of(plain)), first_size);
    EXPECT_TRUE(cache_entry_is_current(copy_of(plain), plain));
}

} // namespace pairwick
