// Mosaic starts and stops with the real ffmpeg, served by the real media server.

#include "composite/composite_stream.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "composite/composite_stop.h"
#include "media_server/media_server.h"
#include "support/child_process.h"
#include "support/temp_folder.h"
#include "support/test_media.h"
#include "video/child_process_registry.h"
#include "video/mosaic_active_flag.h"
#include "video/sidecar.h"
#include "video/transcode_slots.h"
#include "video_fixtures.h"

namespace fs = std::filesystem;

namespace pairwick {
namespace {

using tessil::Json;
using testing::FfmpegWrapper;
using testing::TempFolder;

// The encoder loops its inputs at their own pace and drops its output bound, so that it runs
// until the test ends it, however slowly the machine lets the test join, stop or cap it.
constexpr char kEndlessEncoder[] =
    R"(case " $* " in *" -filter_complex "*) ;; *) exec "$REAL" "$@" ;; esac
count=$#
skip=0
for a in "$@"; do
    if [ "$skip" = 1 ]; then skip=0
    elif [ "$a" = "-t" ]; then skip=1
    elif [ "$a" = "-i" ]; then set -- "$@" -re -stream_loop -1 -i
    else set -- "$@" "$a"
    fi
done
shift "$count"
exec "$REAL" "$@")";
// Encoders that die at once without writing anything; other runs (probes) are real.
constexpr char kFailingEncoder[] = R"(for a in "$@"; do [ "$a" = "-filter_complex" ] && exit 1; done
exec "$REAL" "$@")";

// A snapshot of one registry entry, taken under the registry lock, so a test can compare and
// question it after the lock is released. The shared child pointer stays valid even when the entry
// has left the registry, while holds_permit keeps the answer of the moment of copying and does not
// follow later changes.
struct Mosaic {
    std::string key;
    std::shared_ptr<SidecarChild> child;
    bool holds_permit{false};
};

// Copies out the registry entries whose key belongs to a mosaic, since the registry may hold other
// children too. Tests call it again after each start or stop, because an earlier result does not
// change.
std::vector<Mosaic> mosaics() {
    std::vector<Mosaic> found;
    auto registry = child_registry_lock();
    for (const auto& [key, entry] : *registry)
        if (is_mosaic_key(key))
            found.push_back({key, entry.child, entry.permit.has_value()});
    return found;
}

// Polls the condition on the calling thread every 100 ms. The condition is tested before the
// deadline, so one that already holds returns true without sleeping; a slow condition or the last
// sleep can overrun the limit a little.
bool wait_for(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// The nice value of every thread of `pid`.
std::vector<int> thread_nice_values(pid_t pid) {
    // Linux keeps the nice value per thread, so the process's main thread alone would not tell
    // whether its worker threads were lowered too. The process must still exist, as iterating a
    // missing /proc folder throws.
    std::vector<int> values;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid))) {
        std::ifstream stat(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // Fields after the command name in parentheses; the nice value is field 19.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        // The text was cut behind the last ')' because a command name can contain ')' itself: "7
        // (a) b) S 1" leaves "S 1". What remains starts with field 3, so counting starts at 3, and
        // the extraction in the loop condition leaves field 19 in `field`.
        for (int i = 3; i <= 19 && fields >> field; ++i) {
        }
        values.push_back(std::stoi(field));
    }
    return values;
}

// Tells encoders from probes by the -filter_complex argument in the recorded command lines. Each
// matching run adds 1, even if the argument occurs in it more than once.
size_t encoder_runs(const FfmpegWrapper& ffmpeg) {
    size_t count = 0;
    for (const std::string& run : ffmpeg.runs())
        count += run.find("-filter_complex") != std::string::npos;
    return count;
}

// Gives each test its own folder, media server and event list. The child registry, the transcode
// slots and the active flag belong to the whole process, so what a test leaves there would reach
// the next one; TearDown therefore empties the registry.
class CompositeStreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(data);
        // The process resolves its temporary folder once, so it outlives every test's folder.
        static TempFolder process_temp;
        // A static initializer runs once, in the first SetUp; later tests get the same path
        // without setting the temporary folder again.
        static const fs::path temp = [] {
            testing::use_temp_folder(process_temp / "tmp");
            return process_temp / "tmp";
        }();
        // The server gets both folders it may serve from, so `data` has to be made first. Its port
        // or address is not fixed here: tests take it from base_url().
        server = MediaServer::start({data, temp}, [] {
                     return std::optional<MediaAccess>();
                 }).release_value();
    }

    void TearDown() override {
        // Declared before the registry lock and therefore destroyed after it: the entries, with
        // the slot permits they hold, are released only once the lock is free.
        std::vector<RunningChild> ended;
        auto registry = child_registry_lock();
        for (auto& [key, entry] : *registry) {
            // Endless encoders do not finish on their own, so leaving them would keep processes
            // running beyond their test.
            if (entry.child)
                (void)entry.child->kill();
            ended.push_back(std::move(entry));
        }
        // The map is cleared only after the loop, since erasing entries during the iteration would
        // invalidate its iterator; until then it holds moved-from entries.
        registry->clear();
    }

    // Makes a small H.264 clip in the test's folder and returns its full path. With `sound` false
    // no audio codec is passed, which gives the mosaic a cell without a sound track.
    std::string clip(const std::string& name, double seconds, bool sound = true) {
        std::string path = root.file(name);
        testing::make_clip(path, seconds, {"-c:v", "libx264", "-preset", "ultrafast"},
                           sound ? std::vector<std::string>{"-c:a", "aac"}
                                 : std::vector<std::string>{});
        return path;
    }

    // Every path gets an aspect ratio, missing files included, so that the two lists stay aligned
    // by index. With 4:3 and 160 the cells come out as 214x160: 160 * 4 / 3 is 213.3, which
    // becomes 214.
    CompositeRequest request(std::vector<std::string> paths) {
        CompositeRequest r;
        r.paths = std::move(paths);
        r.cell_width = 160;
        r.ars = std::vector<double>(r.paths.size(), 4.0 / 3.0);
        return r;
    }

    // Built anew for every start, so a test that sets `db` or `encode_timeout` affects only the
    // starts that follow. The emit callback captures the fixture, so no run may outlive it.
    CompositeContext context() {
        CompositeContext context;
        context.db = db;
        context.cache_root = data / "nx_composite_cache";
        context.base_url = server->base_url();
        // The lock is needed because a spawned run can emit while the test thread reads the
        // events.
        context.emit = [this](std::string_view event, const Json& payload) {
            std::lock_guard lock(mutex);
            events.emplace_back(std::string(event), payload);
        };
        context.encode_timeout = encode_timeout;
        return context;
    }

    // Blocks until the start has answered, which is not the end of encoding: after a successful
    // return the encoder may still run and its entry be in the registry.
    tessil::ErrorOr<Json> start(CompositeRequest r) {
        return tessil::block_on(run_composite_stream(context(), std::move(r)));
    }

    // A stop finds its mosaic from the request alone, not from a handle returned by the start, so
    // tests pass the same request to both.
    void stop(CompositeRequest r) { tessil::block_on(stop_composite(db, std::move(r))); }

    // Empties the list while handing it out, so each call reports just the events since the
    // previous one. Tests also call it to drop events they do not care about.
    std::vector<std::pair<std::string, Json>> taken_events() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }

    // Turns a reply's URL into the file behind it. "/comp/" has 6 characters, so for
    // ".../comp/K/stream.m3u8" the rest is "K/stream.m3u8", which is then looked up in the cache
    // folder.
    fs::path playlist_of(const Json& reply) {
        std::string url = reply["url"];
        std::string rest = url.substr(url.find("/comp/") + 6);
        return data / "nx_composite_cache" / rest;
    }

    // The stream's video size as ffprobe reads it from the media server.
    std::string probed_size(const std::string& url) {
        // The csv options drop the section name and join both numbers with "x", giving text such
        // as "444x336". Only the first line is kept because a playlist can report the same stream
        // twice.
        auto probe = testing::run_program({"/usr/bin/ffprobe", "-v", "error", "-select_streams",
                                           "v:0", "-show_entries", "stream=width,height", "-of",
                                           "csv=p=0:s=x", url});
        EXPECT_EQ(probe.status, 0) << probe.output;
        return probe.output.substr(0, probe.output.find('\n'));
    }

    bool ends_by_itself(const Json& reply) {
        // Both halves are needed: a crashed encoder is dead as well, but only a finished playlist
        // carries #EXT-X-ENDLIST. The file is read after the wait, as the mark is missing while
        // encoding goes on. The wait covers all registered mosaics, not just the one of this
        // reply, and ends at once if there are none.
        return wait_for(
                   [] {
                       for (const Mosaic& m : mosaics())
                           if (child_is_alive(m.child.get()))
                               return false;
                       return true;
                   },
                   std::chrono::seconds(90)) &&
               testing::read_file(playlist_of(reply)).find("#EXT-X-ENDLIST") != std::string::npos;
    }

    // Member order matters: `data` is computed from `root`, and destruction in reverse order ends
    // the server before its folder is removed.
    TempFolder root;
    fs::path data = root / "data";
    std::unique_ptr<MediaServer> server;
    // Null unless a test sets it; clip durations then have to come from probes instead of the
    // catalogue.
    std::shared_ptr<CatalogueDb> db;
    std::chrono::milliseconds encode_timeout{kEncodeFirstSegmentTimeout};
    std::mutex mutex;
    std::vector<std::pair<std::string, Json>> events;
};

TEST_F(CompositeStreamTest, a_start_announces_the_mosaic_and_its_url_plays_at_the_mosaic_size) {
    std::string missing = root.file("missing.mp4");
    // The missing file stands second, between readable ones, so that dropping it shifts the
    // indexes of those behind it.
    CompositeRequest r = request({clip("a.mp4", 3), missing, clip("b.mp4", 2), clip("c.mp4", 3)});
    r.audio = true;
    // The mask counts request paths, not cells, and is one entry short. Its third entry mutes
    // b.mp4; with the missing file dropped the cells read false, true, false, where c.mp4, beyond
    // the end of the mask, counts as not muted.
    r.muted = {false, false, true};
    auto reply = start(r);
    ASSERT_FALSE(reply.is_error()) << reply.error().text();
    auto sent = taken_events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "composite_ready");
    const Json& ready = sent[0].second;
    EXPECT_EQ(ready["url"], reply.value()["url"]);
    // The key is hashed over all requested paths, the missing one included, so a client can
    // compute it from its own request.
    EXPECT_EQ(ready["key"], hash_path_set(r.paths));
    EXPECT_EQ(ready["paths"].size(), 4u);
    EXPECT_EQ(ready["cells"].size(), 3u);
    EXPECT_EQ(ready["muted"], Json({false, true, false}));
    EXPECT_EQ(ready["cells"][1]["path"], r.paths[2]);
    EXPECT_EQ(reply.value()["broken"], Json({missing}));
    // Looking fields up by name says nothing about their order, so the start of the dumped text is
    // checked too.
    EXPECT_TRUE(ready.dump().starts_with(R"({"audio":)")) << ready.dump();
    EXPECT_TRUE(reply.value().dump().starts_with(R"({"url":)"));
    // Three cells fill a grid of two columns with gaps of 16: the second column starts at 214 + 16
    // = 230 and the second row at 160 + 16 = 176.
    EXPECT_EQ(ready["cells"], Json::parse(R"([
        {"col":0,"h":160,"path":")" + r.paths[0] +
                                          R"(","row":0,"w":214,"x":0,"y":0},
        {"col":1,"h":160,"path":")" + r.paths[2] +
                                          R"(","row":0,"w":214,"x":230,"y":0},
        {"col":0,"h":160,"path":")" + r.paths[3] +
                                          R"(","row":1,"w":214,"x":0,"y":176}])"));

    // The content ends where the last column and row end: 230 + 214 = 444 and 176 + 160 = 336. The
    // probe below then checks that the encoded picture really has the announced size.
    uint64_t w = reply.value()["content_w"], h = reply.value()["content_h"];
    EXPECT_EQ(w, 444u);
    EXPECT_EQ(h, 336u);
    EXPECT_EQ(probed_size(reply.value()["url"]), fmt::format("{}x{}", w, h));
    EXPECT_TRUE(mosaic_active_flag().load());
}

TEST_F(CompositeStreamTest, a_cell_without_sound_gets_silence_in_the_mixed_track) {
    FfmpegWrapper ffmpeg(root);
    CompositeRequest r = request({clip("a.mp4", 2), clip("quiet.mp4", 2, false)});
    r.audio = true;
    auto reply = start(r);
    ASSERT_FALSE(reply.is_error()) << reply.error().text();
    std::vector<std::string> runs = ffmpeg.runs();
    ASSERT_FALSE(runs.empty());
    // Whether an encoder started before the audio test ended, the one left running has the
    // test's answer.
    EXPECT_NE(runs.back().find("[0:a]aformat="), std::string::npos) << runs.back();
    // The second cell has no track to mix, so its input a1 is generated silence, cut to the clip's
    // own 2 seconds; without the cut anullsrc would never end.
    EXPECT_NE(runs.back().find("anullsrc=r=48000:cl=stereo,atrim=duration=2.000[a1]"),
              std::string::npos)
        << runs.back();
    auto probe = testing::run_program({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "a",
                                       "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                       std::string(reply.value()["url"])});
    // The playlist lists its streams once for its program and once on their own.
    EXPECT_TRUE(probe.output.starts_with("aac\n")) << probe.output;
    // Even if an encoder was replaced after the audio test, the start is announced once and leaves
    // a single entry.
    ASSERT_EQ(taken_events().size(), 1u);
    EXPECT_EQ(mosaics().size(), 1u);
}

TEST(CompositeAudioListing, stream_lines_of_reached_inputs_tell_the_cells_with_sound) {
    // The listing holds lines that must not be taken for sound: a title that imitates a stream
    // line of input 1, a file name containing "Audio:", and a stream of input 9, which is beyond
    // the inputs asked for.
    constexpr char kListing[] = "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'file:/v/a.mp4':\n"
                                "  Metadata:\n"
                                "    title           : Stream #1:0: Audio: a title\n"
                                "  Stream #0:0[0x1](und): Video: h264 (High), yuv420p, 640x480\n"
                                "  Stream #0:1[0x2](und): Audio: aac (LC), 44100 Hz, mono, fltp\n"
                                "Input #1, matroska,webm, from 'file:/v/Audio: b.mkv':\n"
                                "  Stream #1:0: Video: vp9, yuv420p, 320x240\n"
                                "  Stream #9:0: Audio: opus\n";
    using Found = std::vector<std::optional<bool>>;
    // An expected nullopt means that the listing never reached the input, which differs from
    // false, an input that was listed without sound.
    struct Case {
        std::string listing;
        size_t inputs;
        Found found;
    };
    // The listing covers inputs 0 and 1, so asking for 4 leaves the last two unknown. A stream
    // line with no "Input #0" line before it does not count as reached either.
    for (const Case& c : std::vector<Case>{
             {kListing, 2, {true, false}},
             {std::string(kListing) + "At least one output file must be specified\n",
              3,
              {true, false, std::nullopt}},
             {std::string(kListing) + "file:/v/c.mp4: Invalid data found when processing input",
              4,
              {true, false, std::nullopt, std::nullopt}},
             {"  Stream #0:1: Audio: aac\n", 1, {std::nullopt}},
             {"", 2, {std::nullopt, std::nullopt}},
         })
        EXPECT_EQ(inputs_with_audio(c.listing, c.inputs), c.found) << c.listing;
}

TEST_F(CompositeStreamTest, a_complete_cache_is_answered_without_an_encoder) {
    FfmpegWrapper ffmpeg(root);
    CompositeRequest r = request({clip("a.mp4", 2), clip("b.mp4", 2)});
    auto first = start(r);
    ASSERT_FALSE(first.is_error()) << first.error().text();
    // The first encoder has to finish; otherwise the second start would join it and the test would
    // say nothing about a complete cache.
    ASSERT_TRUE(ends_by_itself(first.value()));
    EXPECT_EQ(encoder_runs(ffmpeg), 1u);
    // Drops the first start's event, so the count below belongs to the second start, which must
    // announce itself even when no encoder runs.
    taken_events();

    // The same set in another order is the same mosaic.
    CompositeRequest again = request({r.paths[1], r.paths[0]});
    auto second = start(again);
    ASSERT_FALSE(second.is_error()) << second.error().text();
    EXPECT_EQ(second.value()["url"], first.value()["url"]);
    EXPECT_EQ(encoder_runs(ffmpeg), 1u);
    auto sent = taken_events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "composite_ready");
}

TEST_F(CompositeStreamTest, a_start_while_the_encoder_runs_joins_it_and_a_stop_sends_it_away) {
    FfmpegWrapper ffmpeg(root, kEndlessEncoder);
    CompositeRequest r = request({clip("a.mp4", 10), clip("b.mp4", 10)});
    ASSERT_FALSE(start(r).is_error());
    auto running = mosaics();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_TRUE(running[0].holds_permit);
    // One of the four slots is taken by the running encoder; the join below must not take another.
    EXPECT_EQ(transcode_slots().available(), 3u);

    auto joined = start(r);
    ASSERT_FALSE(joined.is_error()) << joined.error().text();
    EXPECT_EQ(encoder_runs(ffmpeg), 1u);
    ASSERT_EQ(mosaics().size(), 1u);
    // `running` still owns its child, so a new child could not have the same address: equal
    // pointers mean the same process.
    EXPECT_EQ(mosaics()[0].child, running[0].child);

    // A stop does not kill this encoder. It stays registered and alive in the background, but
    // gives its slot back and drops to nice 19, the lowest priority.
    stop(r);
    auto stopped = mosaics();
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_FALSE(stopped[0].holds_permit);
    EXPECT_EQ(transcode_slots().available(), 4u);
    ASSERT_TRUE(child_is_alive(stopped[0].child.get()));
    std::vector<int> nice = thread_nice_values(stopped[0].child->pid());
    // More than one thread must be seen, or the next check would not show that the worker threads
    // were lowered as well.
    EXPECT_GT(nice.size(), 1u);
    EXPECT_EQ(nice, std::vector<int>(nice.size(), 19));
}

TEST_F(CompositeStreamTest, a_stop_of_another_mosaic_kills_the_first_background_encoder) {
    FfmpegWrapper ffmpeg(root, kEndlessEncoder);
    // The two mosaics share clip b, yet {a, b} and {b, c} are different sets and so have different
    // keys.
    std::string a = clip("a.mp4", 10), b = clip("b.mp4", 10), c = clip("c.mp4", 10);
    ASSERT_FALSE(start(request({a, b})).is_error());
    stop(request({a, b}));
    auto first = mosaics();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_FALSE(start(request({b, c})).is_error());
    // Starting the second mosaic leaves the background encoder alone; the cap acts only when the
    // second is stopped and would join it in the background.
    ASSERT_EQ(mosaics().size(), 2u);

    ::testing::internal::CaptureStderr();
    stop(request({b, c}));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[COMPOSITE] кап фона: убиваю до-кодировщик " + first[0].key + "\n"),
              std::string::npos)
        << log;
    // The process may take a moment to die after the kill, hence the wait. `first` keeps the child
    // object alive, so it can be asked although its entry is removed.
    EXPECT_TRUE(
        wait_for([&] { return !child_is_alive(first[0].child.get()); }, std::chrono::seconds(60)));
    auto left = mosaics();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(left[0].key, first[0].key);
    EXPECT_TRUE(child_is_alive(left[0].child.get()));
    EXPECT_FALSE(left[0].holds_permit);
}

TEST_F(CompositeStreamTest, a_new_mute_mask_over_a_complete_sound_cache_copies_its_video) {
    FfmpegWrapper ffmpeg(root);
    CompositeRequest r = request({clip("a.mp4", 3), clip("b.mp4", 3)});
    r.audio = true;
    auto full = start(r);
    ASSERT_FALSE(full.is_error()) << full.error().text();
    // The cache must be complete before the mask changes, since the video is copied from it rather
    // than encoded again.
    ASSERT_TRUE(ends_by_itself(full.value()));

    r.muted = {true, false};
    ::testing::internal::CaptureStderr();
    auto masked = start(r);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(masked.is_error()) << masked.error().text();
    EXPECT_NE(log.find("[COMPOSITE] маска: ремукс видео из полного кэша\n"), std::string::npos)
        << log;
    std::vector<std::string> runs = ffmpeg.runs();
    // The last recorded run takes the picture unchanged and encodes only the newly mixed sound
    // [ao].
    EXPECT_NE(runs.back().find("-map 0:v:0 -map [ao] -c:v copy"), std::string::npos) << runs.back();
    // The mask is part of the cache folder's name, one digit per cell with 1 for muted: {true,
    // false} gives m10, so differently muted versions do not overwrite each other.
    EXPECT_NE(std::string(masked.value()["url"]).find("_aud_m10/stream.m3u8"), std::string::npos);
    // Two cells fit in one row: 214 + 16 + 214 = 444 wide and 160 high.
    EXPECT_EQ(probed_size(masked.value()["url"]), fmt::format("{}x{}", 444, 160));
}

TEST_F(CompositeStreamTest, failed_encoders_announce_the_reason_that_the_start_answers) {
    std::string a = clip("a.mp4", 2), b = clip("b.mp4", 2);
    // A catalogue with the durations spares the probes, which would need the missing ffmpeg.
    db = testing::catalogue_with(root / "data", {{a, "h264", 2}, {b, "h264", 2}});
    // Shortens the wait for the first segment, and its value reappears in the expected reason as
    // "1000 мс".
    encode_timeout = std::chrono::milliseconds(1000);
    struct Case {
        std::string body;
        std::string reason;
    };
    for (const Case& c : std::vector<Case>{
             {kFailingEncoder, "libx264: мозаика не стартовала за 1000 мс"},
             {"", "libx264: "},
         }) {
        // Optional because only the case with a script needs a wrapper; the other points ffmpeg at
        // a file that does not exist. The wrapper lives for one round of the loop.
        std::optional<FfmpegWrapper> ffmpeg;
        if (!c.body.empty())
            ffmpeg.emplace(root, c.body);
        else
            set_sidecar_path_for_testing("ffmpeg", root / "no-such-ffmpeg");
        auto reply = start(request({a, b}));
        ASSERT_TRUE(reply.is_error());
        EXPECT_TRUE(reply.error().text().starts_with(c.reason)) << reply.error().text();
        auto sent = taken_events();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].first, "composite_failed");
        EXPECT_EQ(sent[0].second["reason"], reply.error().text());
        EXPECT_EQ(sent[0].second["paths"], Json({a, b}));
        // A failed start has to give back everything it took: the registry entry, the slot and the
        // active flag. The second round relies on this too.
        EXPECT_TRUE(mosaics().empty());
        EXPECT_EQ(transcode_slots().available(), 4u);
        EXPECT_FALSE(mosaic_active_flag().load());
    }
    // The path is set for the whole process, so without this later tests would look for the absent
    // ffmpeg.
    set_sidecar_path_for_testing("ffmpeg", "/usr/bin/ffmpeg");
}

TEST_F(CompositeStreamTest, one_cell_and_a_muted_short_cell_at_a_later_start_end_by_themselves) {
    auto one = start(request({clip("one.mp4", 2)}));
    ASSERT_FALSE(one.is_error()) << one.error().text();
    EXPECT_TRUE(ends_by_itself(one.value()));

    CompositeRequest r = request({clip("long.mp4", 10), clip("short.mp4", 1)});
    r.audio = true;
    r.muted = {false, true};
    // Second 4 is past the end of the 1-second clip, so that cell has nothing left to show, while
    // the long one still has 6 seconds. The mosaic must end nevertheless.
    r.start_at = 4;
    auto later = start(r);
    ASSERT_FALSE(later.is_error()) << later.error().text();
    EXPECT_EQ(later.value()["start_at"], 4.0);
    EXPECT_NE(std::string(later.value()["url"]).find("_s4.0_aud_m01/"), std::string::npos);
    EXPECT_TRUE(ends_by_itself(later.value()));
}

TEST_F(CompositeStreamTest, a_start_stopped_while_it_waits_for_a_slot_ends_without_an_event) {
    CompositeRequest r = request({clip("a.mp4", 2), clip("b.mp4", 2)});
    // Catalogued durations spare the probes, so the stop comes well within the slot's 15 s.
    db = testing::catalogue_with(data, {{r.paths[0], "h264", 2}, {r.paths[1], "h264", 2}});
    std::vector<tessil::SemaphorePermit> held;
    // Takes permits until none is left, so the start below finds no free slot and has to wait.
    while (auto permit = transcode_slots().try_acquire())
        held.push_back(std::move(*permit));
    // Spawned rather than called through start(), which would block this thread before it could
    // stop the run.
    auto run = tessil::spawn(run_composite_stream(context(), r));
    // The folder is made after the start's stop flag is registered: whether the attempt waits
    // for its slot already or is about to, it finds the flag set once it gets the slot.
    ASSERT_TRUE(wait_for([&] { return fs::exists(data / "nx_composite_cache"); },
                         std::chrono::seconds(60)));
    // The stop must come before the permits are released; in the other order the run could get a
    // slot and launch its encoder first.
    stop(r);
    held.clear();
    auto reply = run.wait().release_value();
    ASSERT_TRUE(reply.is_error());
    EXPECT_EQ(reply.error().text(), "composite cancelled: слот получен после stop");
    EXPECT_TRUE(taken_events().empty());
    EXPECT_TRUE(mosaics().empty());
    // The slot that the cancelled run received late has been returned as well.
    EXPECT_EQ(transcode_slots().available(), 4u);
}

TEST_F(CompositeStreamTest, unreadable_groups_are_refused_without_an_event) {
    // One file exists but is no video and the other is absent; both count as unreadable. With no
    // cell left the start is refused early, and unlike an encoder failure it sends no
    // composite_failed event.
    testing::write_file(root / "text.mp4", "not a video");
    auto reply = start(request({root.file("text.mp4"), root.file("gone.mp4")}));
    ASSERT_TRUE(reply.is_error());
    EXPECT_EQ(reply.error().text(), "Все файлы группы нечитаемы");
    EXPECT_TRUE(taken_events().empty());
}

} // namespace
} // namespace pairwick
