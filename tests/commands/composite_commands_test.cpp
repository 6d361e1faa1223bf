// The mosaic commands through the router, with the real ffmpeg.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/app_state.h"
#include "commands/command_router.h"
#include "support/app_state_fixture.h"
#include "support/future_reply.h"
#include "support/recording_sink.h"
#include "support/temp_folder.h"
#include "support/test_media.h"
#include "video/child_process_registry.h"

using namespace pairwick;
using namespace pairwick::testing;
using tessil::Json;
namespace fs = std::filesystem;

namespace {

// Notes, for every event, whether the call had been answered when it went out.
class OrderSink final : public RecordingSink {
  public:
    // Future of the call in flight. call() sets it before the router runs, so an event sent during
    // routing is measured against that same call.
    std::shared_future<Json> answer;
    std::vector<bool> answered_before;
    tessil::ErrorOr<void> emit(std::string_view event, const Json& payload) override {
        // A zero wait polls without blocking the sender. valid() has to come first, because
        // waiting on an empty future is undefined; an event sent before any call counts as not
        // answered.
        answered_before.push_back(answer.valid() && answer.wait_for(std::chrono::seconds(0)) ==
                                                        std::future_status::ready);
        return RecordingSink::emit(event, payload);
    }
};

// Gives the router one state and one sink, and answers both folder pickers as if nothing had been
// picked, so no test waits for a dialog.
class Host final : public CommandHost {
  public:
    std::shared_ptr<AppState> state;
    OrderSink sink;
    std::shared_ptr<AppState> app_state() const override { return state; }
    EventSink& events() override { return sink; }
    tessil::ErrorOr<std::optional<fs::path>> pick_folder() override { return std::nullopt; }
    tessil::ErrorOr<std::vector<fs::path>> pick_folders() override {
        return std::vector<fs::path>();
    }
};

class CompositeCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        // The base address given here is the prefix that stream URLs are expected to carry later.
        host->state = app_state_in(data.path(), "http://127.0.0.1:4321/token").release_value();
    }
    // Kills whatever children a test left registered, holding the registry lock throughout. Locals
    // die in reverse order, so the entries moved into ended are destroyed after the guard has
    // released the lock.
    void TearDown() override {
        std::vector<RunningChild> ended;
        auto registry = child_registry_lock();
        for (auto& [key, entry] : *registry) {
            (void)entry.child->kill();
            ended.push_back(std::move(entry));
        }
        registry->clear();
    }

    // Sends one command and waits up to a minute for its reply. The future is shared because the
    // sink polls it while this method waits on it and reads it.
    Json call(std::string command, Json args) {
        auto [reply, answer] = future_reply();
        std::shared_future<Json> shared = answer.share();
        host->sink.answer = shared;
        EXPECT_TRUE(ipc_command_router(
            CommandCall{.command = command, .payload = std::move(args), .reply = reply}, host));
        EXPECT_EQ(shared.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return shared.get();
    }

    TempFolder data;
    std::shared_ptr<Host> host = std::make_shared<Host>();
};

TEST_F(CompositeCommands, composite_layout_answers_the_grid_and_refuses_fractions) {
    double wide = 16.0 / 9.0;
    Json reply = call("composite_layout",
                      {{"paths", {"/a", "/b", "/c", "/d"}}, {"ars", {wide, wide, wide, wide}}});
    ASSERT_TRUE(reply.contains("ok")) << reply;
    EXPECT_EQ(reply["ok"]["layout"],
              Json::parse(R"({"rows":2,"cols":2,"cell_w":480,"cell_h":480})"));
    // Four 16:9 tiles at height 480 are about 853.3 wide each. The figures fit columns of 854 with
    // 16 between them: the last tile starts at 854 + 16 = 870 and ends at 870 + 854 = 1724.
    EXPECT_EQ(reply["ok"]["content_w"], 1724);
    EXPECT_EQ(reply["ok"]["cells"][3]["x"], 870);
    // A negative whole cellWidth is accepted and raised to 160, unlike the negative cols below,
    // which is refused.
    EXPECT_EQ(
        call("composite_layout", {{"paths", {"/a"}}, {"cellWidth", -5}})["ok"]["layout"]["cell_h"],
        160);
    // The type of the JSON number matters, not just its value: 480.0 is refused although it is
    // whole.
    for (const Json& bad :
         {Json{{"paths", {"/a"}}, {"cellWidth", 480.0}},
          Json{{"paths", {"/a"}}, {"cellWidth", "480"}}, Json{{"paths", {"/a"}}, {"cols", -1}},
          Json{{"paths", {"/a"}}, {"cols", 1.5}}}) {
        Json refused = call("composite_layout", bad);
        ASSERT_TRUE(refused.contains("err")) << bad;
        EXPECT_TRUE(std::string(refused["err"]).starts_with("invalid args `")) << refused;
    }
}

TEST_F(CompositeCommands, a_start_sends_its_event_before_its_answer_and_a_stop_answers_null) {
    std::vector<std::string> paths;
    for (const char* name : {"a.mp4", "b.mp4"}) {
        paths.push_back(data.file(name));
        make_test_video(paths.back(), "testsrc2=size=320x240:rate=25", 2);
    }
    // The background is written untidily on purpose: spaces and both hashes go and the letters
    // turn lower case, so the URL carries a1b2c3 after "_c".
    Json request = {{"paths", paths}, {"cellWidth", 160}, {"bg", "  ##A1B2C3 "}};
    Json started = call("start_composite_stream", request);
    ASSERT_TRUE(started.contains("ok")) << started;
    auto events = host->sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "composite_ready");
    // One event, sent while the reply was still pending; true here would mean the answer had
    // overtaken it.
    EXPECT_EQ(host->sink.answered_before, std::vector<bool>{false});
    std::string url = started["ok"]["url"];
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:4321/token/comp/")) << url;
    EXPECT_TRUE(url.ends_with("_ca1b2c3/stream.m3u8")) << url;
    // "/comp/" is six characters long, so what follows is the playlist's path inside the cache
    // folder. The file must exist by the time the start is answered.
    EXPECT_TRUE(fs::exists(data / "nx_composite_cache" / url.substr(url.find("/comp/") + 6)));
    // Stopping takes the same request as starting. The extra parentheses keep the macro from
    // splitting its arguments at the comma inside the braces.
    EXPECT_EQ(call("stop_composite_stream", request), (Json{{"ok", nullptr}}));
}

} // namespace
