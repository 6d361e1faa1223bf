/*
 * Tests the recluster and start_scan commands on an AppState opened in a temporary folder. Some
 * tests call commands::recluster directly; others go through the command table with a JSON
 * payload, which also covers argument decoding. They steer the commands through the state they
 * share with them: the stored last scan, the cancel and running flags, and the engine. No photo is
 * ever embedded, because rows are made by hand or the scanned folder is empty.
 */
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "clustering/cluster_items.h"
#include "clustering/row_fixtures.h"
#include "commands/command_host.h"
#include "commands/command_router.h"
#include "commands/duplicate_group_records.h"
#include "commands/scan_commands.h"
#include "db/catalogue_db.h"
#include "onnx_engine/siglip_engine.h"
#include "scanner/last_scan.h"
#include "scanner/scan_driver.h"
#include "support/app_state_fixture.h"
#include "support/recording_sink.h"
#include "support/temp_folder.h"
#include "tessil/runtime.h"

namespace pairwick {
namespace {

namespace fs = std::filesystem;
using tessil::Json;

// A host that hands out a fixed state and picks no folders. The sink is public so that tests can
// count the events a command sent.
class TestHost final : public CommandHost {
  public:
    explicit TestHost(std::shared_ptr<AppState> state) : m_state(std::move(state)) {}
    std::shared_ptr<AppState> app_state() const override { return m_state; }
    EventSink& events() override { return sink; }
    tessil::ErrorOr<std::optional<fs::path>> pick_folder() override { return std::nullopt; }
    tessil::ErrorOr<std::vector<fs::path>> pick_folders() override {
        return std::vector<fs::path>{};
    }
    testing::RecordingSink sink;

  private:
    std::shared_ptr<AppState> m_state;
};

// A reply as the page reads it: its JSON text parsed.
tessil::ErrorOr<Json> parsed(tessil::ErrorOr<ReplyValue> reply) {
    // An error is passed on unparsed. Turning the reply into text can fail as well, and TRY then
    // returns that error from here.
    if (reply.is_error())
        return reply.release_error();
    return Json::parse(TRY(reply.release_value().into_text()));
}

class ScanCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        // Opened under its own pointer and then assigned into the existing object. Replacing the
        // fixture's pointer would leave the host with the old, empty state.
        auto opened = testing::app_state_in(folder / "data");
        ASSERT_FALSE(opened.is_error()) << opened.error().text();
        // The host holds this object already.
        *state = *opened.value();
        // Taken as available; a scan without photos never loads it.
        state->engine = std::make_shared<SiglipEngine>(folder / "absent.onnx", 1, 1, true);
    }

    // Puts rows in place as if a scan had found them under "/s". The lock guard is a temporary, so
    // it is released at the end of the statement and the command can take the lock afterwards.
    void store_last_scan(std::vector<CatalogueRow> rows) {
        *state->last_scan->lock() = LastScan(
            "/s", {}, {}, std::make_shared<const std::vector<CatalogueRow>>(std::move(rows)));
    }

    tessil::ErrorOr<Json> recluster(double threshold) {
        return parsed(tessil::block_on(commands::recluster(state, {threshold})));
    }

    // Takes the way of a routed command: the payload is decoded by the command's own body. The
    // reply callback is null, as the result is read from the task itself.
    tessil::ErrorOr<Json> call(const char* command, Json payload) {
        CommandCall c{command, std::move(payload), "main", nullptr};
        return parsed(tessil::block_on(find_command(command)->body.run_task(c, host)));
    }

    testing::TempFolder folder;
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    // Has to stay below state, since members are initialised in order of declaration and the host
    // copies that pointer.
    TestHost host{state};
};

TEST_F(ScanCommands, recluster_before_any_scan_answers_empty_and_keeps_the_cancel_flag) {
    state->scan_cancel->store(true);
    auto reply = recluster(0.85);
    ASSERT_FALSE(reply.is_error());
    EXPECT_EQ(reply.value().dump(), "[]");
    // With no stored scan the command answers early and leaves the cancel flag alone. Once rows
    // exist it clears the flag, as a later test shows.
    EXPECT_TRUE(state->scan_cancel->load());
}

TEST_F(ScanCommands, recluster_regroups_the_last_rows_by_threshold_without_changing_them) {
    store_last_scan({testing::photo("/s/a.jpg", testing::axis(0)),
                     testing::photo("/s/b.jpg", testing::tilted(0, 1, 0.9)),
                     testing::photo("/s/c.jpg", testing::axis(5))});
    // Taken before the loop, so that each pass is compared with the rows as they were stored.
    const LastScan::Rows rows = (*state->last_scan->lock())->rows();
    for (double threshold : {0.85, 0.95, 1.5, -1.0}) {
        SCOPED_TRACE(threshold);
        auto reply = recluster(threshold);
        ASSERT_FALSE(reply.is_error()) << reply.error().text();
        // Exact comparison is sound here, because the loop values come from the same literals. At
        // 0.85 a and b group, and at 0.95 they no longer do, in keeping with the 0.9 given to
        // tilted(). The out-of-range 1.5 finds nothing, and -1.0 still gives one group that starts
        // with a and b.
        if (threshold == 0.85 || threshold == -1.0) {
            ASSERT_EQ(reply.value().size(), 1u);
            EXPECT_EQ(reply.value()[0]["files"][0]["path"], "/s/a.jpg");
            EXPECT_EQ(reply.value()[0]["files"][1]["path"], "/s/b.jpg");
        } else {
            EXPECT_EQ(reply.value().dump(), "[]");
        }
        EXPECT_EQ((*state->last_scan->lock())->rows(), rows);
    }
}

// The reply once was parsed and written again by the JSON library (1e-05, 1e+15, 1.5e-06).
TEST_F(ScanCommands, recluster_answers_the_records_writers_text_as_it_stands) {
    // Both rows share one vector, so they form a group and all three awkward numbers reach the
    // text.
    CatalogueRow a = testing::photo("/s/a.jpg", testing::axis(0));
    a.mtime = 0.00001;
    a.sharpness = 0.0000015;
    CatalogueRow b = testing::photo("/s/b.jpg", testing::axis(0));
    b.duration = 1e15;
    store_last_scan({a, b});
    // Called without the recluster() helper, which parses the reply and so would lose the very
    // number formatting under test.
    auto reply = tessil::block_on(commands::recluster(state, {0.85}));
    ASSERT_FALSE(reply.is_error()) << reply.error().text();
    auto text = reply.release_value().into_text();
    ASSERT_FALSE(text.is_error());
    const auto rows = std::make_shared<const std::vector<CatalogueRow>>(std::vector{a, b});
    EXPECT_EQ(text.value(), serialize_duplicate_groups(cluster_items(rows, {"/s"}, {}, 0.85)));
    EXPECT_NE(text.value().find(R"("mtime":0.00001,)"), std::string::npos) << text.value();
    EXPECT_NE(text.value().find(R"("sharpness":1.5e-6,)"), std::string::npos) << text.value();
    EXPECT_NE(text.value().find(R"("duration":1000000000000000.0,)"), std::string::npos)
        << text.value();
}

TEST_F(ScanCommands, recluster_clears_a_cancel_whether_or_not_a_scan_runs) {
    store_last_scan({testing::photo("/s/a.jpg", testing::axis(0)),
                     testing::photo("/s/b.jpg", testing::axis(0))});
    // A running scan makes no difference: in both passes the flag is cleared and the group is
    // returned.
    for (bool running : {true, false}) {
        SCOPED_TRACE(running);
        state->scan_running->store(running);
        state->scan_cancel->store(true);
        auto reply = recluster(0.85);
        ASSERT_FALSE(reply.is_error());
        EXPECT_FALSE(state->scan_cancel->load());
        EXPECT_EQ(reply.value().size(), 1u);
    }
}

TEST_F(ScanCommands, recluster_refuses_a_poisoned_last_scan) {
    try {
        // The guard is still alive when the exception leaves the block, so it is released during
        // unwinding, and that marks the mutex as poisoned. The command must then answer with an
        // error and not use the rows. The fixture is built anew per test, so the poison stays
        // here.
        auto slot = state->last_scan->lock();
        throw std::runtime_error("unwind");
    } catch (const std::runtime_error&) {
    }
    auto reply = recluster(0.85);
    ASSERT_TRUE(reply.is_error());
    EXPECT_EQ(reply.error().text(), "last_scan mutex poisoned");
}

// The full set of keys the command reads, with null for the path arguments that are not given.
// Tests alter single keys to provoke errors.
Json scan_args(const std::string& path_a) {
    return Json{{"pathA", path_a},     {"pathB", nullptr},   {"extraPaths", nullptr},
                {"refPaths", nullptr}, {"scanPhotos", true}, {"scanVideos", true},
                {"scanAudio", true},   {"scanDocs", true},   {"scanOthers", false},
                {"threshold", 0.85}};
}

TEST_F(ScanCommands, start_scan_reads_its_arguments_then_answers_the_driver) {
    const fs::path tree = folder / "tree";
    fs::create_directories(tree);

    Json bad = scan_args(tree.string());
    // A number sent as a string is refused during decoding, before any work: no event is sent and
    // no last scan is stored.
    bad["threshold"] = "0.8";
    auto refused = call("start_scan", bad);
    ASSERT_TRUE(refused.is_error());
    EXPECT_TRUE(refused.error().text().starts_with(
        "invalid args `threshold` for command `start_scan`: invalid type: string \"0.8\""))
        << refused.error().text();
    EXPECT_EQ(host.sink.events().size(), 0u);
    EXPECT_FALSE(state->last_scan->lock()->has_value());

    auto missing = call("start_scan", scan_args((folder / "nope").string()));
    ASSERT_TRUE(missing.is_error());
    EXPECT_EQ(missing.error().text(), kNoScanDir);

    auto empty = call("start_scan", scan_args(tree.string()));
    ASSERT_FALSE(empty.is_error()) << empty.error().text();
    EXPECT_EQ(empty.value().dump(), "[]");
    // The sink is not cleared between calls, so a total of three also shows that the missing
    // folder above sent nothing.
    EXPECT_EQ(host.sink.events().size(), 3u); // indexing, vectorizing, clustering
    EXPECT_TRUE(state->last_scan->lock()->has_value());
    EXPECT_FALSE(state->scan_running->load());

    // The last argument marks the engine as unavailable. The scan asks for photos, so it is
    // refused even though the folder holds none.
    state->engine = std::make_shared<SiglipEngine>(folder / "absent.onnx", 1, 1, false);
    auto unavailable = call("start_scan", scan_args(tree.string()));
    ASSERT_TRUE(unavailable.is_error());
    EXPECT_EQ(unavailable.error().text(), kEngineUnavailable);

    auto regrouped = call("recluster", Json{{"threshold", 0.5}});
    ASSERT_FALSE(regrouped.is_error());
    EXPECT_EQ(regrouped.value().dump(), "[]");
    auto no_threshold = call("recluster", Json::object());
    ASSERT_TRUE(no_threshold.is_error());
    EXPECT_EQ(no_threshold.error().text(),
              "invalid args `threshold` for command `recluster`: command recluster missing "
              "required key threshold");
}

} // namespace
} // namespace pairwick
