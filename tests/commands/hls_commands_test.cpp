/*
 * Runs the start_hls_stream and stop_hls_stream commands through the command router against a live
 * media server and real encodes. SetUp starts the server, then opens an AppState on the same
 * temporary data folder with the server's base URL. call() hands a command to the router and
 * blocks until its reply arrives, while the host's sink records events and whether the reply came
 * before them. The tests also look into state shared by the whole process, the child registry and
 * the transcode slots, so TearDown kills what is still encoding.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/app_state.h"
#include "commands/command_router.h"
#include "media_server/media_server.h"
#include "support/app_state_fixture.h"
#include "support/child_process.h"
#include "support/future_reply.h"
#include "support/recording_sink.h"
#include "support/temp_folder.h"
#include "tessil/runtime.h"
#include "video/child_process_registry.h"
#include "video/hls_stream.h"
#include "video/transcode_slots.h"
#include "video/video_fixtures.h"

using namespace pairwick;
using namespace pairwick::testing;
using namespace std::chrono_literals;
using tessil::Json;
namespace fs = std::filesystem;

namespace {

// Notes, at each event, whether the call it belongs to had been answered already.
class OrderingSink final : public RecordingSink {
  public:
    // Set by call() before the command is routed. Until then it has no shared state, which is why
    // emit() asks valid() before it waits.
    std::shared_future<Json> answer;
    std::vector<bool> answered_before_event;

    tessil::ErrorOr<void> emit(std::string_view event, const Json& payload) override {
        // A zero wait polls the future without blocking the emitting thread. The flag goes in
        // before the base class records the event, so both lists keep the same index.
        answered_before_event.push_back(answer.valid() &&
                                        answer.wait_for(0s) == std::future_status::ready);
        return RecordingSink::emit(event, payload);
    }
};

class HlsHost final : public CommandHost {
  public:
    std::shared_ptr<AppState> state;
    OrderingSink sink;
    std::shared_ptr<AppState> app_state() const override { return state; }
    EventSink& events() override { return sink; }
    tessil::ErrorOr<std::optional<fs::path>> pick_folder() override { return std::nullopt; }
    tessil::ErrorOr<std::vector<fs::path>> pick_folders() override {
        return std::vector<fs::path>{};
    }
};

class HlsCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        // The server has to start before the state is opened, because the state is given its base
        // URL. The access callback yields an empty optional.
        auto server = MediaServer::start(MediaFolders{data.path(), data.path() / "tmp"},
                                         [] { return std::optional<MediaAccess>(); });
        ASSERT_FALSE(server.is_error()) << server.error().text();
        m_server = server.release_value();
        auto opened = app_state_in(data.path(), m_server->base_url());
        ASSERT_FALSE(opened.is_error()) << opened.error().text();
        host->state = opened.release_value();
    }
    void TearDown() override { kill_registered_encoders(); }

    Json call(const std::string& command, Json args) {
        auto [reply, answer] = future_reply();
        // Both the sink and this method look at the answer, and a plain std::future has a single
        // owner, hence share().
        std::shared_future<Json> shared = answer.share();
        // Must precede the router call: an event may be emitted before that call returns, and the
        // sink would then judge it against the answer of an earlier command.
        host->sink.answer = shared;
        EXPECT_TRUE(ipc_command_router(CommandCall{.command = command,
                                                   .payload = std::move(args),
                                                   .window_label = "main",
                                                   .reply = reply},
                                       host));
        EXPECT_EQ(shared.wait_for(60s), std::future_status::ready) << command;
        return shared.get();
    }

    // Members are destroyed in reverse order, so the server goes first, then the host with its
    // state, and the folders they use go last.
    TempFolder data, files;
    std::shared_ptr<HlsHost> host = std::make_shared<HlsHost>();

  private:
    std::unique_ptr<MediaServer> m_server;
};

TEST_F(HlsCommands, an_hevc_mkv_plays_through_the_media_server_after_hls_ready) {
    const std::string video = (files.path() / "film.mkv").string();
    make_clip(video, 5, kHevcArgs);

    const Json reply = call("start_hls_stream", {{"path", video}, {"width", 480}});
    ASSERT_TRUE(reply.contains("ok")) << reply;
    const Json& stream = reply["ok"];
    std::vector<std::string> keys;
    // Collected in iteration order, so the comparison fixes the order of the keys as well as their
    // names.
    for (const auto& item : stream.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"url", "duration", "width"}));
    EXPECT_EQ(stream["width"], 480);
    EXPECT_NEAR(stream["duration"].get<double>(), 5, 0.2);
    const std::string url = stream["url"];
    EXPECT_TRUE(url.starts_with(host->state->hls_base_url + "/hls/")) << url;

    const auto events = host->sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "hls_ready");
    EXPECT_EQ(events[0].second,
              Json({{"path", video}, {"url", url}, {"duration", stream["duration"]}}));
    // One element, false: a single event was sent, and it went out before the command was
    // answered.
    EXPECT_EQ(host->sink.answered_before_event, std::vector<bool>{false});

    // Once the encode has ended the playlist is closed and the server serves all of it.
    std::shared_ptr<SidecarChild> child;
    {
        // The registry lock is held for the lookup alone. The shared pointer keeps the child valid
        // during the long wait below, which must not block other users of the registry. The key is
        // the path, a bar and the width.
        auto registry = child_registry_lock();
        child = child_registry_get(registry, video + "|480")->child;
    }
    // At most 2400 waits of 50 ms, about two minutes, so a stuck encode fails the assertion below
    // and does not hang the test.
    for (int i = 0; i < 2400 && child_is_alive(child.get()); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(child_is_alive(child.get()));
    auto probed = run_program({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                               "format=duration:stream=codec_name,width", "-of",
                               "default=noprint_wrappers=1", url});
    ASSERT_EQ(probed.status, 0) << probed.output;
    EXPECT_NE(probed.output.find("codec_name=h264"), std::string::npos) << probed.output;
    EXPECT_NE(probed.output.find("width=480"), std::string::npos) << probed.output;
    const auto at = probed.output.find("duration=");
    ASSERT_NE(at, std::string::npos) << probed.output;
    // The number starts 9 characters on, after "duration=", and stod stops at the line's end. The
    // tolerance is wider than the 0.2 allowed for the duration in the reply.
    EXPECT_NEAR(std::stod(probed.output.substr(at + 9)), 5, 0.5) << probed.output;
}

TEST_F(HlsCommands, stop_answers_null_and_gives_the_slot_back) {
    const std::string video = (files.path() / "clip.mkv").string();
    make_clip(video, 3, kHevcArgs, {});
    // Paced to real time, so that the encode still holds its slot when the stop comes.
    FfmpegWrapper ffmpeg(files.path(), "exec \"$REAL\" -re \"$@\"");
    ASSERT_TRUE(call("start_hls_stream", {{"path", video}, {"width", -5}}).contains("ok"));
    // One of four slots is taken while the paced encode runs; the stop below brings the count back
    // to 4.
    EXPECT_EQ(transcode_slots().available(), 3u);
    EXPECT_EQ(call("stop_hls_stream", {{"path", video}}), Json({{"ok", nullptr}}));
    EXPECT_EQ(transcode_slots().available(), 4u);
    auto registry = child_registry_lock();
    // The entry outlives the stop. Its key ends in 0, not -5: a negative width is registered as
    // width 0.
    EXPECT_NE(child_registry_get(registry, video + "|0"), nullptr);
}

} // namespace

namespace {

// Counts direct children and does not descend, so a stream folder counts as one entry however many
// files it holds.
size_t entries_in(const fs::path& folder) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder))
        ++count;
    return count;
}

} // namespace

// The stream cache is held to its entry cap as each stream is added, not only at the next
// start-up or maintenance prune: the oldest entries make way.
TEST_F(HlsCommands, each_new_stream_keeps_the_cache_within_its_entry_cap) {
    const fs::path cache = host->state->data_dir / kHlsCacheFolder;
    constexpr int kCap = 40;
    std::vector<fs::path> old;
    for (int i = 0; i < kCap; ++i) {
        old.push_back(cache / ("old" + std::to_string(i)));
        fs::create_directories(old.back());
        // Written before the folder's time is set, because creating a file inside a folder renews
        // that folder's own write time and would undo the ageing.
        write_file(old.back() / "stream.m3u8", "#EXTM3U\n");
        // Older than every new stream, the first the oldest; well within the age limit.
        fs::last_write_time(old.back(),
                            fs::file_time_type::clock::now() - std::chrono::minutes(100 - i));
    }
    // The cache starts full. Stream 0 would be entry 41, so old0, 100 minutes old, goes; stream 1
    // then pushes out old1, 99 minutes old.
    for (int i = 0; i < 2; ++i) {
        const std::string video = (files.path() / ("clip" + std::to_string(i) + ".mkv")).string();
        make_clip(video, 1, kHevcArgs, {});
        const Json reply = call("start_hls_stream", {{"path", video}, {"width", 480}});
        ASSERT_TRUE(reply.contains("ok")) << reply;
        EXPECT_EQ(entries_in(cache), static_cast<size_t>(kCap)) << i;
        EXPECT_TRUE(fs::exists(cache / hls_stream_dir_name(video, 480))) << i;
        EXPECT_FALSE(fs::exists(old[i])) << i;
        // The next oldest folder survives, so a single entry is dropped per added stream.
        EXPECT_TRUE(fs::exists(old[i + 1])) << i;
    }
}
