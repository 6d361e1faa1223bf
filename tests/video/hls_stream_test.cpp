/*
 * Drives the start, reuse, joining and stopping of HLS streams with real encodes, and checks the
 * pure naming and side-file helpers on their own. A start takes a transcode slot, registers its
 * encoder under path and width, and answers once a first segment is listed; a later start for the
 * same key joins the running encode or reuses the finished stream. The child registry and the
 * slots are shared by the whole process, so the fixture clears the registry before each test and
 * kills the encoders after it. FfmpegWrapper counts the runs, which is how reuse is told from a
 * second encode.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "support/child_process.h"
#include "support/recording_sink.h"
#include "support/temp_folder.h"
#include "tessil/runtime.h"
#include "video/cache_entry.h"
#include "video/child_process_registry.h"
#include "video/child_reaper.h"
#include "video/hls_stream.h"
#include "video/sidecar.h"
#include "video/transcode_slots.h"
#include "video_fixtures.h"

using namespace pairwick;
using namespace pairwick::testing;
using namespace std::chrono_literals;
using tessil::Json;
namespace fs = std::filesystem;

namespace {

// HLS encodes loop their input at its own pace and run until the test ends them; other runs
// (probes) are real.
constexpr char kEndlessHlsEncoder[] =
    R"(case " $* " in *" -f hls "*) ;; *) exec "$REAL" "$@" ;; esac
count=$#
for a in "$@"; do
    if [ "$a" = "-i" ]; then set -- "$@" -re -stream_loop -1 -i; else set -- "$@" "$a"; fi
done
shift "$count"
exec "$REAL" "$@")";

// Told by the output format in the logged command line, so that probes of the source are not taken
// for encodes.
bool is_hls_run(const std::string& line) {
    return line.find("-f hls") != std::string::npos;
}

size_t hls_runs(const FfmpegWrapper& ffmpeg) {
    size_t count = 0;
    for (const auto& line : ffmpeg.runs())
        count += is_hls_run(line);
    return count;
}

// Copies the shared pointer out under the lock, so the child can be watched after the lock is gone
// and even after its entry is removed. Null means no entry, or an entry that has no child.
std::shared_ptr<SidecarChild> registered_child(const std::string& key) {
    auto registry = child_registry_lock();
    RunningChild* entry = child_registry_get(registry, key);
    return entry ? entry->child : nullptr;
}

// The condition is asked before the clock, so one that already holds succeeds without a sleep.
// False means the limit passed, which callers assert on.
bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The nice value of every thread of `pid`, as ps lists them.
std::vector<std::string> thread_nice_values(pid_t pid) {
    // Linux keeps a nice value for each thread, so asking for the process alone would miss threads
    // that were left unchanged. The empty title in "nice=" drops the header line.
    auto listed = run_program({"/usr/bin/ps", "-L", "-o", "nice=", "-p", std::to_string(pid)});
    std::vector<std::string> values;
    std::istringstream lines(listed.output);
    for (std::string value; lines >> value;)
        values.push_back(value);
    return values;
}

class HlsStream : public ::testing::Test {
  protected:
    // Entries left by an earlier test would otherwise be joined or counted here.
    void SetUp() override { child_registry_lock()->clear(); }
    void TearDown() override { kill_registered_encoders(); }

    std::string clip(const std::string& name, double seconds) {
        const std::string path = (folder.path() / name).string();
        make_clip(path, seconds, kHevcArgs);
        return path;
    }

    // The base URL is compared as text in the replies and is not opened by these tests. The
    // callback keeps a pointer to this fixture, which is why TearDown ends the encoders before the
    // sink goes.
    HlsContext context(std::shared_ptr<CatalogueDb> db = nullptr) {
        return HlsContext{folder.path() / kHlsCacheFolder, "http://127.0.0.1:9/tok", std::move(db),
                          [this](const Json& payload) { (void)sink.emit("hls_ready", payload); }};
    }

    // Without a catalogue the duration has to come from the file itself; with one the row's
    // duration is answered.
    tessil::ErrorOr<HlsStart> start(const std::string& path, int32_t width,
                                    std::shared_ptr<CatalogueDb> db = nullptr) {
        return tessil::block_on(start_hls(context(std::move(db)), path, width));
    }

    fs::path stream_dir(const std::string& path, int32_t width) {
        return folder.path() / kHlsCacheFolder / hls_stream_dir_name(path, width);
    }

    TempFolder folder;
    RecordingSink sink;
};

TEST(HlsNames, a_negative_width_means_full_size_everywhere) {
    struct Case {
        int32_t requested;
        int32_t effective;
        const char* filter;
    };
    // The full-size filter rounds each side down to an even number, 321 to 320, and -2 lets ffmpeg
    // choose an even height that keeps the proportions.
    const Case cases[] = {
        {-5, 0, "scale=trunc(iw/2)*2:trunc(ih/2)*2"},
        {INT32_MIN, 0, "scale=trunc(iw/2)*2:trunc(ih/2)*2"},
        {0, 0, "scale=trunc(iw/2)*2:trunc(ih/2)*2"},
        {480, 480, "scale=480:-2"},
    };
    for (const Case& c : cases) {
        // Names are built from the effective width, so requests for -5 and 0 both end in "|0" and
        // "_0" and share one stream.
        const int32_t width = effective_hls_width(c.requested);
        EXPECT_EQ(width, c.effective) << c.requested;
        EXPECT_EQ(hls_stream_key("/v/a.mkv", width), fmt::format("/v/a.mkv|{}", c.effective));
        EXPECT_EQ(hls_stream_dir_name("/v/a.mkv", width),
                  fmt::format("{}_{}", path_cache_key("/v/a.mkv"), c.effective));
        EXPECT_EQ(hls_scale_filter(width), c.filter);
    }
}

TEST(HlsSideFile, only_an_exact_complete_line_marks_a_stream_with_a_duration) {
    struct Case {
        std::string text;
        std::optional<bool> mark;
    };
    // Three answers are possible: true for a usable duration with the mark, false for a duration
    // without it, and nullopt when the duration cannot be used. The last dur line counts, so 10
    // followed by x is refused while x followed by 10 is taken. One invalid byte voids the whole
    // text.
    const Case cases[] = {
        {"dur=10.000\ncomplete=1\n", true},
        {"dur=10.000\r\ncomplete=1\r\n", true},
        {"complete=1\ndur=7", true},
        {"dur=10.000\n", false},
        {"dur=10.000\ncomplete=1 \n", false},
        {"dur=10.000\ncomplete=yes\n", false},
        {"dur=10.000\n complete=1\n", false},
        {"dur=abc\ncomplete=1\n", std::nullopt},
        {"dur= 10\ncomplete=1\n", std::nullopt},
        {"dur=0.000\ncomplete=1\n", std::nullopt},
        {"dur=-3\ncomplete=1\n", std::nullopt},
        {"dur=10\ndur=x\ncomplete=1\n", std::nullopt},
        {"dur=x\ndur=10\n", false},
        {"", std::nullopt},
        {"dur=10\ncomplete=1\n\xff", std::nullopt},
    };
    TempFolder folder;
    const fs::path meta = folder.path() / ".meta";
    for (const Case& c : cases) {
        write_file(meta, c.text);
        EXPECT_EQ(read_stream_meta(meta), c.mark) << c.text;
    }
    EXPECT_EQ(read_stream_meta(folder.path() / "absent"), std::nullopt);
    EXPECT_EQ(stream_meta_text(12.5, false), "dur=12.500\n");
    EXPECT_EQ(stream_meta_text(10, true), "dur=10.000\ncomplete=1\n");
}

TEST_F(HlsStream, an_hevc_file_is_answered_after_its_first_segment_and_reused_once_finished) {
    const std::string video = clip("film.mkv", 6);
    FfmpegWrapper ffmpeg(folder.path());
    auto started = start(video, 480);
    ASSERT_FALSE(started.is_error()) << started.error().text();
    const std::string dir = hls_stream_dir_name(video, 480);
    const Json reply = started.value().to_json();
    // Compared on the dumped text because the order of the keys matters here: url has to come
    // first.
    EXPECT_EQ(reply.dump().find("{\"url\":"), 0u) << reply;
    EXPECT_EQ(reply["url"], "http://127.0.0.1:9/tok/hls/" + dir + "/stream.m3u8");
    // The length comes from the encoded file and may differ slightly from the six seconds asked
    // for.
    EXPECT_NEAR(reply["duration"].get<double>(), 6, 0.2);
    EXPECT_EQ(reply["width"], 480);
    // The event has been sent by the time the start returns, so no waiting is needed.
    ASSERT_EQ(sink.events().size(), 1u);
    EXPECT_EQ(sink.events()[0].first, "hls_ready");
    EXPECT_EQ(sink.events()[0].second["path"], video);
    EXPECT_EQ(sink.events()[0].second["url"], reply["url"]);
    EXPECT_TRUE(read_file(stream_dir(video, 480) / ".meta").starts_with("dur=6."));

    auto child = registered_child(hls_stream_key(video, 480));
    ASSERT_TRUE(child);
    // The first answer comes while the encode may still be running; the stream is complete only
    // once the encoder has ended.
    ASSERT_TRUE(wait_until([&] { return !child_is_alive(child.get()); }));
    reap_finished_children();
    EXPECT_EQ(transcode_slots().available(), 4u);

    auto again = start(video, 480);
    ASSERT_FALSE(again.is_error()) << again.error().text();
    EXPECT_EQ(again.value().url, started.value().url);
    // One run and one event after two starts: the second answered from the finished stream,
    // without encoding or announcing it again.
    EXPECT_EQ(hls_runs(ffmpeg), 1u);
    EXPECT_EQ(sink.events().size(), 1u);
    EXPECT_TRUE(read_file(stream_dir(video, 480) / ".meta").ends_with("\ncomplete=1\n"));
}

TEST_F(HlsStream, a_playlist_within_a_second_of_the_duration_counts_as_complete) {
    struct Case {
        std::vector<double> segments;
        bool reused;
    };
    // The limit is the duration less one second. Five segments of 9.2 seconds in all reach 9 and
    // are reused; 8.9 seconds fall short and are encoded again.
    const Case cases[] = {
        {{2, 2, 2, 2, 1.2}, true},  // 9.2 s of 10
        {{2, 2, 2, 2, 0.9}, false}, // 8.9 s
    };
    const std::string video = clip("clip.mkv", 3);
    // The row says 10 seconds although the clip lasts 3, which shows that the catalogue's duration
    // is the one compared and answered.
    auto db = catalogue_with(folder.path(), {{video, "hevc", 10}});
    FfmpegWrapper ffmpeg(folder.path());
    size_t encodes = 0;
    for (const Case& c : cases) {
        const fs::path dir = stream_dir(video, 480);
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::string playlist = "#EXTM3U\n";
        for (double seconds : c.segments)
            playlist += fmt::format("#EXTINF:{:.6f},\nstream{}.ts\n", seconds, encodes);
        // The playlist has no end line and the side file no mark, so the sum of the segments is
        // all there is to judge by.
        write_file(dir / "stream.m3u8", playlist);
        write_file(dir / ".meta", "dur=10.000\n");

        auto started = start(video, 480, db);
        ASSERT_FALSE(started.is_error()) << started.error().text();
        EXPECT_EQ(started.value().duration, 10);
        encodes += c.reused ? 0 : 1;
        EXPECT_EQ(hls_runs(ffmpeg), encodes) << playlist;
        // A playlist accepted by its length gets the mark written, while a new encode starts over
        // with the duration alone.
        EXPECT_EQ(read_file(dir / ".meta"), c.reused ? "dur=10.000\ncomplete=1\n" : "dur=10.000\n");
        // Ends the encoder of this case by hand, so that it does not run on into whatever follows
        // in the same folder.
        TearDown();
    }
}

TEST_F(HlsStream, a_source_changed_after_its_stream_is_encoded_again) {
    const std::string video = clip("clip.mkv", 3);
    const fs::path dir = stream_dir(video, 0);
    fs::create_directories(dir);
    // Written after the clip, so the stream is newer than its source and counts as up to date. The
    // odd segment name tells it from a real encode.
    write_file(dir / "stream.m3u8", "#EXTM3U\n#EXTINF:3.0,\nold0.ts\n#EXT-X-ENDLIST\n");
    write_file(dir / ".meta", "dur=3.000\ncomplete=1\n");
    FfmpegWrapper ffmpeg(folder.path());
    // Unchanged: the marked stream is answered as it is.
    ASSERT_FALSE(start(video, 0).is_error());
    EXPECT_EQ(hls_runs(ffmpeg), 0u);

    // Puts a clear gap between the file times, so that the new clip is surely later than the
    // stream.
    std::this_thread::sleep_for(20ms);
    make_clip(video, 4, kHevcArgs);
    auto started = start(video, 0);
    ASSERT_FALSE(started.is_error()) << started.error().text();
    EXPECT_EQ(hls_runs(ffmpeg), 1u);
    // The old segments must go as well, or they would lie among those of the new encode.
    EXPECT_FALSE(fs::exists(dir / "old0.ts"));
    EXPECT_TRUE(read_file(dir / ".meta").starts_with("dur=4."));
}

TEST_F(HlsStream, two_simultaneous_starts_run_one_encode_and_send_one_event) {
    const std::string video = clip("clip.mkv", 4);
    // The encode loops its input at its own pace, so that it still runs when the second start
    // gets the key however slowly the machine lets it come (a start that finds it ended encodes
    // anew); the test's end kills it.
    FfmpegWrapper ffmpeg(folder.path(), kEndlessHlsEncoder);
    // The widths -5 and 0 both mean full size, so the two starts compete for one key.
    auto first = tessil::spawn(start_hls(context(), video, -5));
    auto second = tessil::spawn(start_hls(context(), video, 0));
    auto a = first.wait(), b = second.wait();
    ASSERT_FALSE(a.is_error() || a.value().is_error());
    ASSERT_FALSE(b.is_error() || b.value().is_error());
    EXPECT_EQ(a.value().value().url, b.value().value().url);
    EXPECT_EQ(a.value().value().width, 0);
    EXPECT_TRUE(a.value().value().url.ends_with("_0/stream.m3u8"));
    // One of the starts encoded and the other joined it, so there is one run and one event for two
    // good answers.
    EXPECT_EQ(hls_runs(ffmpeg), 1u);
    EXPECT_EQ(sink.events().size(), 1u);
    EXPECT_TRUE(registered_child(video + "|0"));
    for (const auto& line : ffmpeg.runs()) {
        if (is_hls_run(line))
            EXPECT_NE(line.find("-vf scale=trunc(iw/2)*2:trunc(ih/2)*2 "), std::string::npos)
                << line;
    }
}

TEST_F(HlsStream, with_every_slot_held_a_start_fails_busy_after_eight_seconds) {
    const std::string video = clip("clip.mkv", 2);
    std::vector<tessil::SemaphorePermit> held;
    // Takes slots until none is left, so the test does not depend on how many there are.
    while (auto permit = transcode_slots().try_acquire())
        held.push_back(std::move(*permit));
    const auto began = std::chrono::steady_clock::now();
    auto refused = start(video, 480);
    const auto waited = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().text(), kHlsBusy);
    // Slightly under eight seconds, to allow for rounding in the wait.
    EXPECT_GE(waited, 7900ms);
    EXPECT_TRUE(sink.events().empty());

    // The key is free again: the next start, with a slot, encodes.
    held.clear();
    auto started = start(video, 480);
    EXPECT_FALSE(started.is_error()) << started.error().text();
    EXPECT_EQ(sink.events().size(), 1u);
}

// A finished encode needs no slot: more short videos than slots, one after another, each start
// encodes at once, while every finished encode keeps its entry.
TEST_F(HlsStream, a_finished_encode_gives_its_slot_back_before_it_is_reaped) {
    // Five videos against four slots: if a finished encode kept its slot until reaping, the fifth
    // start would be refused as busy.
    FfmpegWrapper ffmpeg(folder.path());
    std::vector<std::string> videos;
    for (int i = 0; i < 5; ++i) {
        videos.push_back(clip("short" + std::to_string(i) + ".mkv", 1));
        auto started = start(videos.back(), 480);
        ASSERT_FALSE(started.is_error()) << i << ": " << started.error().text();
        auto child = registered_child(hls_stream_key(videos.back(), 480));
        ASSERT_TRUE(child);
        ASSERT_TRUE(wait_until([&] { return !child_is_alive(child.get()); }));
        // The slot may come back a moment after the process has ended, hence the wait. Nothing is
        // reaped here, which the entries checked at the end confirm.
        ASSERT_TRUE(wait_until([] { return transcode_slots().available() == 4u; })) << i;
    }
    EXPECT_EQ(hls_runs(ffmpeg), 5u);
    EXPECT_EQ(sink.events().size(), 5u);
    for (const auto& video : videos)
        EXPECT_TRUE(registered_child(hls_stream_key(video, 480))) << video;
}

TEST_F(HlsStream, an_encoder_that_lists_no_segment_is_killed_and_its_slot_returned) {
    const std::string video = clip("clip.mkv", 2);
    // This script fails each ffmpeg run, so no playlist ever appears and the start has to give up
    // by itself.
    FfmpegWrapper ffmpeg(folder.path(), "exit 1");
    auto failed = start(video, 480);
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error().text(), "HLS не стартовал за 20000 мс (кодек libx264) — ffmpeg упал "
                                     "или слишком медленный");
    // A failed start must leave neither a slot nor an entry behind, or the next start of this
    // video would wait for it or join a dead encoder.
    EXPECT_EQ(transcode_slots().available(), 4u);
    EXPECT_TRUE(child_registry_lock()->empty());
    EXPECT_TRUE(sink.events().empty());
}

TEST_F(HlsStream, a_joined_encode_that_lists_nothing_is_answered_and_logged) {
    const std::string video = clip("clip.mkv", 2);
    // A process that stays alive and writes nothing takes the place of the encoder.
    SidecarOptions options{{"-c", "sleep 60"}};
    options.pipe_stdout = false;
    options.stderr_mode = StderrMode::Null;
    std::shared_ptr<SidecarChild> silent(spawn_program("/bin/sh", options).release_value());
    {
        // The entry goes in under the key the start will look up, and it holds no slot. The inner
        // scope gives the lock back before the start needs the registry.
        auto registry = child_registry_lock();
        (void)child_registry_insert(registry, hls_stream_key(video, 480),
                                    RunningChild(silent, std::nullopt));
    }
    ::testing::internal::CaptureStderr();
    auto joined = start(video, 480);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Joining does not fail on a missing segment: the caller gets the URL and the log keeps the
    // trace. The event is left to the start that owns the encode, so none is sent here.
    ASSERT_FALSE(joined.is_error()) << joined.error().text();
    EXPECT_TRUE(joined.value().url.ends_with("_480/stream.m3u8"));
    EXPECT_TRUE(sink.events().empty());
    EXPECT_NE(log.find("[video] HLS " + video + "|480: the running encode listed no segment"),
              std::string::npos)
        << log;
    (void)silent->kill();
}

// The encodes are paced to real time, so that they still run while the stops act on them.
TEST_F(HlsStream, stop_moves_a_videos_encodes_to_the_background_and_the_next_stop_kills_them) {
    const std::string a = clip("a.mkv", 30);
    const std::string b = clip("b.mkv", 30);
    FfmpegWrapper ffmpeg(folder.path(), "exec \"$REAL\" -re \"$@\"");
    ASSERT_FALSE(start(a, 480).is_error());
    ASSERT_FALSE(start(a, 0).is_error());
    ASSERT_FALSE(start(b, 480).is_error());
    // Three encodes are running, so one of the four slots is left.
    EXPECT_EQ(transcode_slots().available(), 1u);
    auto a480 = registered_child(a + "|480"), a0 = registered_child(a + "|0");
    auto b480 = registered_child(b + "|480");
    ASSERT_TRUE(a480 && a0 && b480);
    {
        // An entry of another kind, with neither child nor slot, which the stops for videos must
        // leave alone.
        auto registry = child_registry_lock();
        (void)child_registry_insert(registry, "comp:mosaic", RunningChild(nullptr, std::nullopt));
    }

    stop_hls_streams(a);
    // Both encodes of the first video gave their slots back though they go on running: 1 + 2 = 3.
    EXPECT_EQ(transcode_slots().available(), 3u);
    for (const auto& child : {a480, a0}) {
        EXPECT_TRUE(child_is_alive(child.get()));
        const auto nice = thread_nice_values(child->pid());
        // More than two threads must be listed, or the loop below would prove little about the
        // encoder's worker threads.
        EXPECT_GT(nice.size(), 2u);
        for (const auto& value : nice)
            EXPECT_EQ(value, "10");
    }
    // The other video's encode still has the nice value of this test process, so the stop touched
    // just its own video.
    EXPECT_EQ(thread_nice_values(b480->pid()).front(),
              std::to_string(getpriority(PRIO_PROCESS, 0)));
    // A second stop of the same video keeps its encodes.
    stop_hls_streams(a);
    EXPECT_TRUE(child_is_alive(a480.get()) && child_is_alive(a0.get()));

    // Stopping another video kills the encodes already in the background and puts this video's
    // encode in their place. Its slot returns as well, which makes four.
    stop_hls_streams(b);
    EXPECT_TRUE(
        wait_until([&] { return !child_is_alive(a480.get()) && !child_is_alive(a0.get()); }));
    EXPECT_TRUE(child_is_alive(b480.get()));
    EXPECT_EQ(transcode_slots().available(), 4u);
    // One lock covers the three lookups. It is released when the test body ends, before TearDown
    // runs.
    auto registry = child_registry_lock();
    EXPECT_EQ(child_registry_get(registry, a + "|480"), nullptr);
    EXPECT_NE(child_registry_get(registry, b + "|480"), nullptr);
    EXPECT_NE(child_registry_get(registry, "comp:mosaic"), nullptr);
}

} // namespace
