/*
 * Runs the move and delete commands to completion on temporary files and checks the reply, the
 * disk and the remembered last scan. A path is in scope when the catalogue or the last scan knows
 * it, so tests add rows there before calling a command. User files and application data live in
 * separate folders, which lets a test look for a leftover journal beside the data. The last scan
 * sits behind a lock that the helpers take for themselves, and its row list may be shared with
 * other holders.
 */
#include "commands/file_op_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/app_state.h"
#include "db/catalogue_statements.h"
#include "fileops/file_journal.h"
#include "scanner/last_scan.h"
#include "support/app_state_fixture.h"
#include "support/scanned_row.h"
#include "support/temp_folder.h"

using namespace pairwick;
using namespace pairwick::testing;
using tessil::Json;
namespace fs = std::filesystem;

namespace {

class FileOpCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = pairwick::testing::app_state_in(data.path());
        // A fatal failure in SetUp keeps the test body from running, so no test meets a null
        // state.
        ASSERT_FALSE(opened.is_error()) << opened.error().text();
        state = opened.release_value();
    }

    void set_last_scan(std::vector<CatalogueRow> rows) {
        auto slot = state->last_scan->lock();
        *slot = LastScan(files.path().string(), {}, {},
                         std::make_shared<const std::vector<CatalogueRow>>(std::move(rows)));
    }

    // Copies the paths out while the lock is held, so the result stays valid after the scan is
    // trimmed or replaced.
    std::vector<std::string> last_scan_paths() {
        auto slot = state->last_scan->lock();
        std::vector<std::string> paths;
        for (const auto& row : *(*slot)->rows())
            paths.push_back(row.path);
        return paths;
    }

    TempFolder data, files;
    std::shared_ptr<AppState> state;
};

} // namespace

TEST_F(FileOpCommands, one_path_out_of_scope_refuses_the_whole_batch) {
    CatalogueRow known = scanned_row(files / "known.jpg", "a");
    ASSERT_FALSE(catalogue_upsert_batch(*state->db, std::span(&known, 1)).is_error());
    // This file exists on disk but is in neither the catalogue nor the last scan, so only the
    // scope rule can refuse it.
    write_file(files / "stranger.jpg", "b");
    const std::string stranger = (files / "stranger.jpg").string();

    for (auto delete_body : {commands::delete_files, commands::delete_files_permanent}) {
        // The known path comes first: a command that checked and deleted file by file would have
        // removed it before reaching the stranger. The checks at the end show that it survives.
        auto reply = tessil::block_on(delete_body(state, {{known.path, stranger}}));
        ASSERT_TRUE(reply.is_error());
        EXPECT_EQ(reply.error().text(), "OUT_OF_SCOPE:" + stranger);
    }
    // The destination is the parent of the temporary folder, an existing directory, so the
    // destination check passes and the scope error is what comes back.
    auto moved = tessil::block_on(
        commands::move_files(state, {{known.path, stranger}, (files / "..").string()}));
    ASSERT_TRUE(moved.is_error());
    EXPECT_EQ(moved.error().text(), "OUT_OF_SCOPE:" + stranger);
    EXPECT_TRUE(fs::exists(known.path));
    EXPECT_TRUE(fs::exists(stranger));
    EXPECT_FALSE(fs::exists(data / kJournalFileName));
}

TEST_F(FileOpCommands, move_needs_a_destination_folder_before_anything_else) {
    write_file(files / "a-file", "x");
    // A missing path and an ordinary file both fail as destinations. The source is out of scope as
    // well, so getting NO_DEST_DIR shows which check runs first.
    for (const fs::path& dest : {files / "missing", files / "a-file"}) {
        auto reply =
            tessil::block_on(commands::move_files(state, {{"/not/in/scope"}, dest.string()}));
        ASSERT_TRUE(reply.is_error());
        EXPECT_EQ(reply.error().text(), "NO_DEST_DIR");
    }
}

TEST_F(FileOpCommands, processed_files_leave_the_catalogue_and_the_last_scan) {
    CatalogueRow keep = scanned_row(files / "keep.jpg", "keep");
    CatalogueRow drop = scanned_row(files / "drop.jpg", "drop");
    CatalogueRow changed = scanned_row(files / "changed.jpg", "before");
    set_last_scan({keep, drop, changed});
    // Stands in for a regrouping that still holds the list. The inner block gives the lock back
    // before the command, which needs it to trim the scan.
    LastScan::Rows held_by_regrouping;
    {
        auto slot = state->last_scan->lock();
        held_by_regrouping = (*slot)->rows();
    }
    // The row was recorded with 6 bytes of content and the file now has 21, so it no longer
    // matches what was scanned.
    write_file(changed.path, "edited after the scan");
    fs::create_directory(files / "dest");

    auto reply = tessil::block_on(
        commands::move_files(state, {{drop.path, changed.path}, (files / "dest").string()}));
    ASSERT_FALSE(reply.is_error()) << reply.error().text();
    // A file that fails does not turn the reply into an error or stop the others: drop is moved,
    // and changed is listed with its reason.
    EXPECT_EQ(reply.value().dump(),
              Json({{"processed", {drop.path}},
                    {"failed", {changed.path + ": файл изменился после сканирования"}}})
                  .dump());
    EXPECT_EQ(read_file(files / "dest/drop.jpg"), "drop");
    // Only processed files leave the scan. The changed file was not moved, so its row stays.
    EXPECT_EQ(last_scan_paths(), (std::vector<std::string>{keep.path, changed.path}));
    // The held list still has all three rows, so trimming did not alter it under its reader.
    EXPECT_EQ(held_by_regrouping->size(), 3u);

    auto deleted = tessil::block_on(commands::delete_files_permanent(state, {{keep.path}}));
    ASSERT_FALSE(deleted.is_error()) << deleted.error().text();
    EXPECT_FALSE(fs::exists(keep.path));
    EXPECT_EQ(last_scan_paths(), std::vector<std::string>{changed.path});
    EXPECT_FALSE(fs::exists(data / kJournalFileName));
}

TEST_F(FileOpCommands, an_empty_batch_answers_two_empty_lists) {
    // Nothing to do is a success, and no journal file is left behind.
    auto reply = tessil::block_on(commands::delete_files_permanent(state, {}));
    ASSERT_FALSE(reply.is_error()) << reply.error().text();
    EXPECT_EQ(reply.value().dump(), R"({"processed":[],"failed":[]})");
    EXPECT_FALSE(fs::exists(data / kJournalFileName));
}

// Trimming once copied every row with its vectors under the last-scan lock, which the window's
// event loop takes for show_in_folder.
TEST_F(FileOpCommands, a_batch_trims_the_last_scan_in_place_unless_its_list_is_shared) {
    CatalogueRow keep = scanned_row(files / "keep.jpg", "keep");
    CatalogueRow first = scanned_row(files / "first.jpg", "first");
    CatalogueRow second = scanned_row(files / "second.jpg", "second");
    CatalogueRow third = scanned_row(files / "third.jpg", "third");
    {
        // Once this block ends the slot is the list's only owner, which is the condition for
        // trimming in place.
        auto rows = std::make_shared<std::vector<CatalogueRow>>(
            std::vector<CatalogueRow>{keep, first, second, third});
        *state->last_scan->lock() = LastScan(files.path().string(), {"/extra"}, {"/b"}, rows);
    }
    // Returns the address of the list object, for comparison only. No handle is kept, since
    // holding one would make the list shared and force a copy in the next batch.
    auto storage = [&] {
        return static_cast<const void*>((*state->last_scan->lock())->rows().get());
    };
    auto has_path = [&](const CatalogueRow& row) {
        return (*state->last_scan->lock())->has_path(row.path);
    };
    // The fatal checks leave only this lambda, not the test that calls it.
    auto delete_file = [&](const CatalogueRow& row) {
        auto reply = tessil::block_on(commands::delete_files_permanent(state, {{row.path}}));
        ASSERT_FALSE(reply.is_error()) << reply.error().text();
        EXPECT_EQ(reply.value()["processed"], Json({row.path}));
    };

    const void* made = storage();
    delete_file(first);
    // The same address with one row fewer means the list was edited, not rebuilt.
    EXPECT_EQ(storage(), made);
    EXPECT_EQ(last_scan_paths(), (std::vector<std::string>{keep.path, second.path, third.path}));
    // Lookup by path has to follow the trimmed rows; a stale entry would still report the deleted
    // file.
    EXPECT_FALSE(has_path(first));
    EXPECT_TRUE(has_path(second));

    // A regrouping holds the list: it keeps it whole, the slot gets a trimmed copy.
    LastScan::Rows held = (*state->last_scan->lock())->rows();
    delete_file(second);
    EXPECT_NE(storage(), made);
    EXPECT_EQ(held->size(), 3u);
    EXPECT_EQ(last_scan_paths(), (std::vector<std::string>{keep.path, third.path}));
    EXPECT_FALSE(has_path(second));
    held.reset();

    // The copy is the slot's own: the next batch trims it in place again, roots unchanged.
    const void* copied = storage();
    delete_file(third);
    EXPECT_EQ(storage(), copied);
    EXPECT_EQ(last_scan_paths(), std::vector<std::string>{keep.path});
    // The lock is now held to the end of the test, so storage, has_path and last_scan_paths, which
    // take it themselves, must be called before this line.
    auto slot = state->last_scan->lock();
    EXPECT_EQ((*slot)->root_a, files.path().string());
    EXPECT_EQ((*slot)->a_side_extra_roots, std::vector<std::string>{"/extra"});
    EXPECT_EQ((*slot)->b_side_roots, std::vector<std::string>{"/b"});
    // Three of the four paths have been deleted one by one, so the path set must be down to keep
    // alone, in step with the rows.
    EXPECT_EQ((*slot)->paths()->size(), 1u);
}
