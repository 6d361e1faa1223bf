/*
 * Runs whole scans through run_scan against a temporary catalogue and photo folder, then checks
 * the returned groups, the progress notices, the stored rows and the last-scan slot. The fixture
 * builds a request from the shared state, blocks until the scan ends and reads the catalogue back
 * by its file path. Its sink shares the state's cancel flag, so a test can cancel at a chosen
 * notice. Other tests call the prune and the folder walk directly, the walk in a child process, or
 * hold a catalogue connection while scans run. The last test checks log line formatting alone.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips8>

#include "db/catalogue_db.h"
#include "db/catalogue_statements.h"
#include "image_features/image_test_support.h"
#include "onnx_engine/siglip_test_models.h"
#include "scanner/last_scan.h"
#include "scanner/photo_stage.h"
#include "scanner/row_reuse.h"
#include "scanner/scan_driver.h"
#include "scanner/walk.h"
#include "scanner_fixture.h"
#include "support/app_state_fixture.h"
#include "support/child_process.h"
#include "support/pdf_writer.h"
#include "tessil/runtime.h"

namespace pairwick {
namespace {

namespace fs = std::filesystem;
using vips::VImage;

using testing::path_sets;
using testing::PathSets;

// Records every event and raises the cancel flag at the chosen progress notice.
class CancellingSink final : public testing::RecordingSink {
  public:
    // Shared with AppState::scan_cancel by SetUp. The extra sinks that tests create leave it null,
    // which works only while their cancel_at_kind stays empty, because emit dereferences it on a
    // match.
    std::shared_ptr<std::atomic<bool>> cancel;
    std::string cancel_at_kind; // empty: never
    // Lowest count that raises the flag, not an exact one. Notices can skip counts: a scan of 8
    // photos sends a single processing notice, at 8/8.
    uint64_t cancel_at_current{0};

    // The event is recorded before the flag goes up, so the notice that caused a cancel is itself
    // part of notices(). The flag is raised synchronously, before the scan gets control back from
    // this call.
    tessil::ErrorOr<void> emit(std::string_view event, const tessil::Json& payload) override {
        TRY(RecordingSink::emit(event, payload));
        if (!cancel_at_kind.empty() && payload.value("messageKind", "") == cancel_at_kind &&
            payload.value("current", uint64_t{0}) >= cancel_at_current)
            cancel->store(true);
        return {};
    }
    // "kind current/total" per notice, the path only as set or not.
    std::vector<std::string> notices() const {
        // A notice with a path reads "scan-progress processing 8/8 +path". Dropping the path text
        // keeps the expected lists independent of which photo happens to finish last.
        std::vector<std::string> out;
        for (const auto& [event, payload] : events())
            out.push_back(
                fmt::format("{} {} {}/{}{}", event, payload["messageKind"].get<std::string>(),
                            payload["current"].get<uint64_t>(), payload["total"].get<uint64_t>(),
                            payload["path"].is_null() ? "" : " +path"));
        return out;
    }
};

class ScanDriver : public ::testing::Test {
  protected:
    // The catalogue lives in "data", beside "photos" and not inside it, so a scan of root() does
    // not walk its own database. The photo folder is created here because a scan refuses a root
    // that does not exist.
    void SetUp() override {
        auto opened = testing::scan_state_in(tmp.path() / "data");
        ASSERT_FALSE(opened.is_error()) << opened.error().text();
        state = opened.release_value();
        sink.cancel = state->scan_cancel;
        fs::create_directories(root());
    }

    std::string root() const { return (tmp.path() / "photos").string(); }
    std::string catalogue_path() const {
        return (tmp.path() / "data" / kCatalogueFileName).string();
    }

    // A one-folder, photos-only request; tests change its fields before scanning. The context is
    // taken from the state at this call, so a test that swaps state->engine must do so first. The
    // window is a plain pointer, and the sink must outlive the scan.
    ScanRequest request(std::string path_a, double threshold = 0.9) {
        ScanRequest r;
        r.window = &sink;
        r.context = state->scan_context();
        r.path_a = std::move(path_a);
        r.scan_photos = true;
        r.threshold = threshold;
        return r;
    }

    // Blocks the test thread until the scan has ended, so a sink on the caller's stack stays alive
    // for the whole run.
    tessil::ErrorOr<std::vector<DuplicateGroup>> scan(ScanRequest r) {
        return tessil::block_on(run_scan(std::move(r)));
    }

    // Opens the catalogue by its path, apart from the connections in state->db, so it sees what
    // was committed. Result rows are separated by newlines; one test also sends an UPDATE through
    // here.
    std::string query(const std::string& sql) {
        return testing::sqlite3_query(catalogue_path(), sql);
    }

    // Copies, a resized copy and an EXIF-rotated copy of one photo, a resized copy of a second,
    // and two unrelated photos.
    void make_grouping_tree() {
        // Writes eight files, four per folder. Each group has members on both sides, so the same
        // expected groups serve a scan of the common root and a two-folder scan of a against b.
        const std::string a = root() + "/a/", b = root() + "/b/";
        fs::create_directories(a);
        fs::create_directories(b);
        const VImage astronaut = testing::load_sample("astronaut.png").resize(0.5);
        astronaut.jpegsave((a + "astronaut.jpg").c_str(), VImage::option()->set("Q", 90));
        // A byte-for-byte copy, the one pair that still groups when the threshold is too high for
        // lookalikes.
        fs::copy_file(a + "astronaut.jpg", b + "astronaut_copy.jpg");
        astronaut.resize(0.5).pngsave((a + "astronaut_small.png").c_str());
        // The pixels are turned by 270 degrees and orientation 6 asks a viewer for another 90, so
        // the picture appears upright again. It matches the others only if the EXIF tag is applied
        // before analysis. The copy() gives this image its own metadata to change.
        VImage turned = astronaut.rot(VIPS_ANGLE_D270).copy();
        turned.set("orientation", 6);
        turned.jpegsave((b + "astronaut_turned.jpg").c_str(), VImage::option()->set("Q", 90));
        const VImage coffee = testing::load_sample("coffee.png").resize(0.5);
        coffee.jpegsave((a + "coffee.jpg").c_str());
        coffee.resize(0.6).jpegsave((b + "coffee_small.jpg").c_str(),
                                    VImage::option()->set("Q", 80));
        testing::load_sample("rocket.jpg").resize(0.4).jpegsave((a + "rocket.jpg").c_str());
        testing::load_sample("motorcycle_left.png")
            .resize(0.3)
            .jpegsave((b + "motorcycle.jpg").c_str());
    }

    // The rocket and the motorcycle are absent because a photo without a match forms no group.
    PathSets expected_groups() const {
        const std::string a = root() + "/a/", b = root() + "/b/";
        return {{a + "astronaut.jpg", b + "astronaut_copy.jpg", a + "astronaut_small.png",
                 b + "astronaut_turned.jpg"},
                {a + "coffee.jpg", b + "coffee_small.jpg"}};
    }

    // `count` small distinct photos directly under the root.
    void make_photos(int count) { testing::make_small_photos(root(), count); }

    testing::TempFolder tmp;
    std::shared_ptr<AppState> state;
    CancellingSink sink;
};

// Each case spoils one part of an otherwise valid request and expects a particular error text.
TEST_F(ScanDriver, refuses_missing_overlapping_and_equal_roots_and_a_missing_model) {
    fs::create_directories(root() + "/inner");
    fs::create_directories(tmp.path() / "other");
    const std::string other = (tmp.path() / "other").string();
    const std::string link = (tmp.path() / "link").string();
    fs::create_directory_symlink(root(), link);
    testing::write_file(tmp.file("plain.txt"), "x");

    struct Case {
        const char* name;
        // Applied after request() has filled in the defaults, so a case states only what differs
        // from a valid scan of root().
        std::function<void(ScanRequest&)> shape;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"missing A", [&](ScanRequest& r) { r.path_a = root() + "/nope"; }, kNoScanDir},
        {"A is a file", [&](ScanRequest& r) { r.path_a = tmp.file("plain.txt"); }, kNoScanDir},
        {"missing B", [&](ScanRequest& r) { r.path_b = other + "/nope"; }, kNoScanDir},
        {"missing extra", [&](ScanRequest& r) { r.extra_paths = {{other + "/nope"}}; }, kNoScanDir},
        {"B inside A", [&](ScanRequest& r) { r.path_b = root() + "/inner"; }, kScanFoldersOverlap},
        {"A inside extra",
         [&](ScanRequest& r) {
             r.path_a = root() + "/inner";
             r.extra_paths = {{root()}};
         },
         kScanFoldersOverlap},
        {"equal roots", [&](ScanRequest& r) { r.path_b = root(); }, kScanFoldersOverlap},
        {"equal through a trailing slash", [&](ScanRequest& r) { r.path_b = root() + "/"; },
         kScanFoldersOverlap},
        {"equal through a link", [&](ScanRequest& r) { r.path_b = link; }, kScanFoldersOverlap},
        {"ref root equal to B",
         [&](ScanRequest& r) {
             // The link leads to root(), which path_a still holds. Setting path_b is what brings
             // the reference roots into the check; without it they are ignored, as the end of this
             // test shows.
             r.path_b = other;
             r.ref_paths = {{link}};
         },
         kScanFoldersOverlap},
        {"model missing, only audio",
         [&](ScanRequest& r) {
             // Photos are switched off to show that the model is required whichever kinds are
             // asked for.
             r.scan_photos = false;
             r.scan_audio = true;
             r.context.engine =
                 std::make_shared<SiglipEngine>(tmp.path() / "none.onnx", 1, 1, false);
         },
         kEngineUnavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Raised beforehand as a marker: a scan that gets past its checks lowers this flag, so
        // finding it still up proves that the refusal came first.
        state->scan_cancel->store(true);
        ScanRequest r = request(root());
        c.shape(r);
        auto result = scan(std::move(r));
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().text(), c.error);
        // Refused before the flags: nothing emitted, the flags as they were.
        EXPECT_TRUE(sink.notices().empty());
        EXPECT_TRUE(state->scan_cancel->load());
        EXPECT_FALSE(state->scan_running->load());
    }
    // Reference roots without B are neither walked nor checked.
    state->scan_cancel->store(false);
    ScanRequest r = request(root());
    r.ref_paths = {{root() + "/nope"}};
    EXPECT_FALSE(scan(std::move(r)).is_error());
}

TEST_F(ScanDriver, groups_copies_then_reuses_every_row_and_regroups_by_threshold) {
    make_grouping_tree();
    auto first = scan(request(root()));
    ASSERT_FALSE(first.is_error()) << first.error().text();
    EXPECT_EQ(path_sets(first.value()), expected_groups());
    // The indexing notice has a fixed 0/100, as the number of files is not known before the walk.
    // In the vectorizing notice the first number counts reused rows: 0 of 8 here, 8 of 8 on the
    // rescan below. With nothing left to analyse, the rescan sends no processing notice.
    EXPECT_EQ(sink.notices(), (std::vector<std::string>{
                                  "scan-progress indexing 0/100",
                                  "scan-progress vectorizing 0/8",
                                  "scan-progress processing 8/8 +path",
                                  "scan-progress clustering 8/8",
                              }));
    EXPECT_EQ(query("SELECT count(*) FROM metadata WHERE vector IS NOT NULL"), "8");
    EXPECT_FALSE(state->scan_running->load());
    // Every column as stored, vector texts included: the rescan must leave each byte as it is.
    const std::string stored = query("SELECT *, hex(text_fp) FROM metadata ORDER BY path");

    // Unchanged tree with a fresh engine: every row reused, so no session is ever made.
    auto fresh = testing::engine_on(testing::test_model("thumb768.onnx"));
    // Must come before the next request(), which copies the context. Starting from a new engine
    // makes session_count() cover the rescans alone.
    state->engine = fresh;
    CancellingSink second_sink;
    ScanRequest again = request(root());
    again.window = &second_sink;
    auto second = scan(std::move(again));
    ASSERT_FALSE(second.is_error()) << second.error().text();
    EXPECT_EQ(second.value(), first.value());
    EXPECT_EQ(second_sink.notices(), (std::vector<std::string>{
                                         "scan-progress indexing 0/100",
                                         "scan-progress vectorizing 8/8",
                                         "scan-progress clustering 8/8",
                                     }));
    EXPECT_EQ(fresh->session_count(), 0u);
    EXPECT_EQ(query("SELECT *, hex(text_fp) FROM metadata ORDER BY path"), stored);

    // Another threshold regroups the same rows; the catalogue and the last scan stay.
    LastScan::Rows before = (*state->last_scan->lock())->rows();
    // At 1.5 the resized and rotated versions no longer match, yet the byte-identical pair stays
    // together, so exact copies are grouped whatever the threshold.
    ScanRequest strict = request(root(), 1.5);
    strict.window = &second_sink;
    auto regrouped = scan(std::move(strict));
    ASSERT_FALSE(regrouped.is_error());
    EXPECT_EQ(path_sets(regrouped.value()),
              (PathSets{{root() + "/a/astronaut.jpg", root() + "/b/astronaut_copy.jpg"}}));
    EXPECT_EQ(fresh->session_count(), 0u);
    EXPECT_EQ(*(*state->last_scan->lock())->rows(), *before);
}

// Many photos decoded at once once crashed scans at random inside the image library; every
// one of these first scans must finish with every photo analysed.
TEST_F(ScanDriver, first_scans_of_many_photos_finish_every_time) {
    constexpr int kPhotos = 2000;
    make_photos(kPhotos);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Emptying the catalogue makes each round a first scan; otherwise the later rounds would
        // reuse the rows and decode nothing.
        ASSERT_FALSE(catalogue_clear(*state->db).is_error());
        auto result = scan(request(root()));
        ASSERT_FALSE(result.is_error()) << result.error().text();
        EXPECT_EQ(query("SELECT count(*) FROM metadata WHERE vector IS NOT NULL"),
                  std::to_string(kPhotos));
        EXPECT_EQ((*state->last_scan->lock())->rows()->size(), size_t{kPhotos});
    }
}

// The same tree as in the one-folder test, split into its two sides, has to give the same groups.
TEST_F(ScanDriver, two_folder_mode_joins_the_sides_and_keeps_its_roots) {
    make_grouping_tree();
    ScanRequest r = request(root() + "/a");
    r.path_b = root() + "/b";
    auto groups = scan(std::move(r));
    ASSERT_FALSE(groups.is_error()) << groups.error().text();
    EXPECT_EQ(path_sets(groups.value()), expected_groups());
    ASSERT_FALSE(groups.value().empty());
    EXPECT_EQ(groups.value().front().id, 1u);
    // The slot stays locked until the test ends, which is fine here because no further scan
    // follows.
    auto slot = state->last_scan->lock();
    EXPECT_EQ((*slot)->root_a, root() + "/a");
    EXPECT_EQ((*slot)->b_side_roots, std::vector<std::string>{root() + "/b"});
    EXPECT_EQ((*slot)->rows()->size(), 8u);
}

TEST_F(ScanDriver, a_cancel_at_each_stage_keeps_exactly_the_finished_rows) {
    make_photos(60);
    // A cancel left over from before the scan is cleared at its start.
    sink.cancel_at_kind = "indexing";
    // cancel_at_current is still 0, so the flag goes up at the "indexing 0/100" notice. The scan
    // must nevertheless succeed and leave the flag down: a cancel raised that early counts as left
    // over.
    ASSERT_FALSE(scan(request(root())).is_error());
    EXPECT_FALSE(state->scan_cancel->load());
    struct Case {
        const char* kind;
        uint64_t at;
        // Rows written: none, or at least the photos counted before the cancel.
        uint64_t least_rows;
        // For the processing case this is 59 of 60: at least one photo must have been skipped, or
        // the cancel had no effect.
        uint64_t most_rows;
    };
    // A cancel at vectorizing comes before any photo is started, so no row is written. One at
    // clustering comes after all 60 rows are stored; the scan still reports a cancel, but keeps
    // them.
    const Case cases[] = {
        {"vectorizing", 0, 0, 0},
        // Photos in flight when the flag rises still finish; the rest are skipped.
        {"processing", 24, 24, 59},
        {"clustering", 0, 60, 60},
    };
    // Taken from the successful scan above. The handles themselves are compared below, so a
    // cancelled run may not even replace the last scan with an equal one.
    const LastScan::Rows previous = (*state->last_scan->lock())->rows();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        (void)catalogue_clear(*state->db);
        sink.cancel_at_kind = c.kind;
        sink.cancel_at_current = c.at;
        auto result = scan(request(root()));
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().text(), kScanCancelled);
        EXPECT_FALSE(state->scan_running->load());
        EXPECT_EQ((*state->last_scan->lock())->rows(), previous);
        // Read as a number because the processing case has no fixed result: how many photos were
        // in flight when the flag rose differs between runs.
        const uint64_t rows = std::stoull(query("SELECT count(*) FROM metadata"));
        EXPECT_GE(rows, c.least_rows);
        EXPECT_LE(rows, c.most_rows);
        // Every row written is whole.
        EXPECT_EQ(query("SELECT count(*) FROM metadata WHERE vector IS NULL OR dhash IS NULL "
                        "OR phash IS NULL OR length(phash) <> 64 OR resolution = '' OR size = 0"),
                  "0");
    }
    // The rows a cancelled run wrote are reused by the next scan.
    (void)catalogue_clear(*state->db);
    sink.cancel_at_kind = "processing";
    sink.cancel_at_current = 24;
    ASSERT_TRUE(scan(request(root())).is_error());
    // If, say, 27 rows survived the cancel, the next scan must announce "vectorizing 27/60".
    const std::string kept = query("SELECT count(*) FROM metadata");
    sink.cancel_at_kind.clear();
    CancellingSink next;
    ScanRequest r = request(root());
    r.window = &next;
    ASSERT_FALSE(scan(std::move(r)).is_error());
    // Index 1 is the vectorizing notice, after the indexing one. Its first number is the count of
    // rows taken over from the catalogue.
    EXPECT_EQ(next.notices().at(1), fmt::format("scan-progress vectorizing {}/60", kept));
    EXPECT_EQ((*state->last_scan->lock())->rows()->size(), 60u);
}

TEST_F(ScanDriver, prune_keeps_files_of_other_kinds_and_skips_after_a_cancelled_walk) {
    make_photos(2);
    testing::write_file(root() + "/notes.txt", "still here");
    // Three rows with different fates in a photos-only scan: notes.txt exists but is of a kind not
    // scanned, gone.jpg is a photo missing under the root, and elsewhere.jpg is missing too but
    // lies outside the root. Only gone.jpg may be removed.
    CatalogueRow notes{.path = root() + "/notes.txt", .size = 10, .mtime = 1};
    CatalogueRow gone{.path = root() + "/gone.jpg", .size = 10, .mtime = 1};
    CatalogueRow outside{.path = tmp.file("elsewhere.jpg"), .size = 10, .mtime = 1};
    ASSERT_FALSE(catalogue_upsert_batch(*state->db, std::vector{notes, gone, outside}).is_error());

    // A cancelled existence walk: nothing is removed.
    std::atomic<bool> cancelled{true};
    // The walked-file list passed below is empty, so gone.jpg would look vanished. The raised flag
    // alone must stop the prune from trusting an incomplete walk.
    PruneInput input{root(), std::nullopt, {}, {}, {root()}, KindFlags{.photos = true}};
    EXPECT_EQ(prune_vanished_rows(*state->db, input, {}, {}, cancelled), 0u);
    EXPECT_EQ(query("SELECT count(*) FROM metadata"), "3");

    ASSERT_FALSE(scan(request(root())).is_error());
    // In LIKE the underscore stands for one character, so the pattern hides p00.jpg and p01.jpg,
    // which the scan itself added, and leaves the prepared rows that survived.
    EXPECT_EQ(query("SELECT path FROM metadata WHERE path NOT LIKE '%/p0_.jpg' ORDER BY path"),
              fmt::format("{}\n{}", tmp.file("elsewhere.jpg"), root() + "/notes.txt"));
}

// Walks `root` in a child process after `prepare` ran there; gives the walked files and the
// folders it could not list.
RootWalk walk_in_child(const std::string& root, void (*prepare)()) {
    // A child process is used because prepare does lasting harm to its process, such as using up
    // the descriptors or giving up privileges, which the remaining tests could not recover from.
    const testing::ChildResult child = testing::run_in_child([&] {
        ::close(STDERR_FILENO);
        prepare();
        std::atomic<bool> cancel{false};
        RootWalk walk = walk_root(root, KindFlags::all(), cancel);
        // The result travels back as text, one path per line, tagged F for a file or U for an
        // unreadable folder. A newline inside a path would break this format; the names used here
        // have none.
        std::string text;
        for (const std::string& file : walk.files)
            text += "F" + file + "\n";
        for (const std::string& folder : walk.unreadable_folders)
            text += "U" + folder + "\n";
        return text;
    });
    EXPECT_TRUE(child.exited_cleanly);
    RootWalk walk;
    const std::string& text = child.text;
    size_t start = 0;
    // Each line loses its tag and its newline. For "F/x\n" at start 0 the newline is at 3, so
    // substr(1, 2) gives "/x" and the next line starts at 4.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start + 1, end - start - 1);
        (text[start] == 'F' ? walk.files : walk.unreadable_folders).push_back(line);
    }
    return walk;
}

// Leaves the process without a free descriptor, so opening a folder fails. It needs stdin to be
// open, since dup of a closed descriptor fails at once and the loop would fill nothing.
void fill_descriptor_table() {
    // Both the soft and the hard limit are lowered, which keeps the loop below to a few hundred
    // calls even where the system allows far more.
    const rlimit low{256, 256};
    ::setrlimit(RLIMIT_NOFILE, &low);
    while (::dup(STDIN_FILENO) >= 0) {
    }
}

TEST_F(ScanDriver, a_walk_that_cannot_list_a_folder_keeps_its_rows) {
    struct Case {
        const char* what;
        // Octal text for chmod. With 0444 the names can be read but the entries not reached; with
        // 0111 it is the other way round. Root bypasses these bits, so both cases run the walk
        // unprivileged.
        const char* locked_mode; // mode of the folder "locked", or null
        void (*prepare)();
    };
    // In the first case no folder can be opened, the root included, so all four rows depend on the
    // unreadable list. In the other two the trouble is confined to "locked" and its two files.
    const Case cases[] = {
        {"descriptor table full", nullptr, fill_descriptor_table},
        {"folder listed but not entered", "0444", testing::become_unprivileged},
        {"folder not listed", "0111", testing::become_unprivileged},
    };
    fs::create_directories(root() + "/locked");
    std::vector<CatalogueRow> rows;
    for (const char* name : {"/p00.jpg", "/p01.jpg", "/locked/x.jpg", "/locked/y.png"}) {
        testing::write_file(root() + name, name);
        rows.push_back(CatalogueRow{.path = root() + name, .size = 1, .mtime = 1});
    }
    // The unprivileged child must be able to reach the tree through its parent folders. The
    // iterator does not yield the starting folder itself, so that one gets its mode separately
    // afterwards.
    for (const auto& entry : fs::recursive_directory_iterator(tmp.path()))
        if (entry.is_directory())
            ::chmod(entry.path().c_str(), 0755);
    ::chmod(tmp.path().c_str(), 0755);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written again for each case, so that every case starts from the same four rows.
        ASSERT_FALSE(catalogue_upsert_batch(*state->db, rows).is_error());
        if (c.locked_mode)
            ::chmod((root() + "/locked").c_str(), std::stoi(c.locked_mode, nullptr, 8));
        RootWalk walk = walk_in_child(root(), c.prepare);
        ::chmod((root() + "/locked").c_str(), 0755);
        EXPECT_FALSE(walk.unreadable_folders.empty());

        // This prune is not cancelled, so the rows of files missing from the walk survive only
        // because their folder is listed as unreadable. All four files still exist, hence zero
        // removals.
        PruneInput input{root(), std::nullopt, {}, {}, {root()}, KindFlags::all()};
        std::atomic<bool> cancel{false};
        EXPECT_EQ(
            prune_vanished_rows(*state->db, input, walk.files, walk.unreadable_folders, cancel),
            0u);
        EXPECT_EQ(query("SELECT count(*) FROM metadata"), "4");
    }
}

TEST_F(ScanDriver, a_link_and_its_target_in_one_scan_keep_the_real_file) {
    const std::string a = root() + "/a", b = root() + "/b";
    fs::create_directories(a);
    fs::create_directories(b);
    testing::make_small_photos(b, 1);
    // A second real file with the same bytes is needed to get a group at all. The group then shows
    // which path was kept for the linked photo.
    fs::copy_file(b + "/p00.jpg", b + "/copy.jpg");
    // Root a, walked first, holds a link to a photo of root b.
    fs::create_symlink(b + "/p00.jpg", a + "/link.jpg");
    ScanRequest r = request(a);
    r.extra_paths = {{b}};
    auto groups = scan(std::move(r));
    ASSERT_FALSE(groups.is_error()) << groups.error().text();
    EXPECT_EQ(path_sets(groups.value()), (PathSets{{b + "/copy.jpg", b + "/p00.jpg"}}));
    auto slot = state->last_scan->lock();
    EXPECT_TRUE((*slot)->has_path(b + "/p00.jpg"));
    EXPECT_FALSE((*slot)->has_path(a + "/link.jpg"));
    EXPECT_EQ(query("SELECT count(*) FROM metadata WHERE path LIKE '%link.jpg'"), "0");
}

TEST_F(ScanDriver, a_relative_root_is_scanned_under_absolute_paths) {
    make_photos(2);
    const std::string keys = root() + "/p00.jpg\n" + root() + "/p01.jpg";
    // The working directory belongs to the whole process, so it is saved here and put back at the
    // end for the tests that follow.
    const fs::path working = fs::current_path();
    fs::current_path(tmp.path());
    // Goes up out of the temporary folder and back in by its name, so the path has to be
    // normalised, not merely prefixed with the working directory.
    const std::string from_parent = "../" + tmp.path().filename().string() + "/photos";
    for (const std::string& given :
         {std::string("photos"), std::string("./photos/"), from_parent, root()}) {
        SCOPED_TRACE(given);
        CancellingSink own;
        ScanRequest r = request(given);
        r.window = &own;
        auto result = scan(std::move(r));
        ASSERT_FALSE(result.is_error()) << result.error().text();
        // The catalogue is not cleared between the forms. A root stored under another spelling
        // would therefore show up as additional rows.
        EXPECT_EQ(query("SELECT path FROM metadata ORDER BY path"), keys);
        auto slot = state->last_scan->lock();
        EXPECT_EQ((*slot)->root_a, root());
        EXPECT_TRUE((*slot)->has_path(root() + "/p00.jpg"));
        // Every form after the first finds the rows the first one wrote.
        if (given != "photos") {
            EXPECT_EQ(own.notices().at(1), "scan-progress vectorizing 2/2");
        }
    }
    fs::current_path(working);
}

TEST_F(ScanDriver, every_kind_is_analysed_and_counted) {
    make_photos(2);
    // Each file holds just its own name, so the media files are not valid ones. They must still be
    // counted and get a row.
    for (const char* name : {"clip.mp4", "film.mkv", "book.pdf", "notes.txt", "song.mp3"})
        testing::write_file(root() + "/" + name, name);
    ScanRequest r = request(root());
    r.scan_videos = r.scan_docs = r.scan_audio = r.scan_others = true;
    ::testing::internal::CaptureStderr();
    auto result = scan(std::move(r));
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result.is_error()) << result.error().text();
    // The two photos, the document, the two videos, the text and the song (whose print fails).
    EXPECT_EQ(sink.notices(), (std::vector<std::string>{
                                  "scan-progress indexing 0/100",
                                  "scan-progress vectorizing 0/7",
                                  "scan-progress processing 7/7 +path",
                                  "scan-progress clustering 7/7",
                              }));
    EXPECT_EQ(query("SELECT count(*) FROM metadata"), "7");
    EXPECT_EQ(log.find("not analysed in this build"), std::string::npos) << log;
    EXPECT_NE(log.find("[scan] others: 2 шт · "), std::string::npos) << log;
    EXPECT_NE(log.find("[scan] index+cache: 7 файлов всего"), std::string::npos) << log;
}

TEST_F(ScanDriver, every_file_that_fails_analysis_logs_one_line_naming_it) {
    make_photos(2);
    testing::PdfSpec good;
    // A valid PDF, which together with the two photos checks that files analysed successfully are
    // not named in the log.
    good.pages.push_back({612, 792, {"a good page"}, {{60, 60, 200, 90}}});
    testing::write_pdf(root() + "/good.pdf", good);
    // Ending the filler with the name makes the contents differ, so no broken file is a byte copy
    // of another.
    for (const char* name : {"broken.jpg", "broken.pdf", "broken.mp3", "broken.mp4"})
        testing::write_file(root() + "/" + name, std::string(3000, 'x') + name);
    ScanRequest r = request(root());
    r.scan_videos = r.scan_docs = r.scan_audio = true;
    ::testing::internal::CaptureStderr();
    auto result = scan(std::move(r));
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result.is_error()) << result.error().text();
    // Searches for the full path, so a line that gives only the bare file name does not count as
    // naming the file.
    auto lines_naming = [&](const std::string& name) {
        std::vector<std::string> found;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);)
            if (line.find(root() + "/" + name) != std::string::npos)
                found.push_back(line);
        return found;
    };
    struct Case {
        std::string name;
        std::string prefix;
    };
    for (const Case& c : {Case{"broken.jpg", "[photo] decode failed for "},
                          Case{"broken.pdf", "[docs] analysis failed for "},
                          Case{"broken.mp3", "[audio] print failed for "},
                          // Videos had their line already ("probe failed", "cannot read").
                          Case{"broken.mp4", "[video] "}}) {
        const std::vector<std::string> found = lines_naming(c.name);
        ASSERT_EQ(found.size(), 1u) << c.name << "\n" << log;
        EXPECT_TRUE(found[0].starts_with(c.prefix)) << found[0];
        // The path must be followed by a colon, a space and at least one more character. A line
        // that ends right after the colon has exactly the size at + named.size() and fails the
        // check below.
        const std::string named = root() + "/" + c.name + ": ";
        const size_t at = found[0].find(named);
        ASSERT_NE(at, std::string::npos) << found[0];
        EXPECT_GT(found[0].size(), at + named.size()) << "a reason follows: " << found[0];
    }
    for (const char* name : {"p00.jpg", "p01.jpg", "good.pdf"})
        EXPECT_TRUE(lines_naming(name).empty()) << name << "\n" << log;
}

// Another file whose digest failed keeps its row like any other: it is not hashed again at each
// scan an hour after it was tried.
TEST_F(ScanDriver, an_other_file_whose_digest_failed_is_reused) {
    testing::write_file(root() + "/notes.txt", "words");
    // Scans the other kinds only, with a separate sink per run, so that index 1 of the notices is
    // the vectorizing one of that run.
    auto scan_others = [&](CancellingSink& events) {
        ScanRequest r = request(root());
        r.scan_photos = false;
        r.scan_others = true;
        r.window = &events;
        return scan(std::move(r));
    };
    CancellingSink first;
    ASSERT_FALSE(scan_others(first).is_error());
    // As the stage leaves a file it could not read, two hours ago.
    query("UPDATE metadata SET phash = '', last_scan = last_scan - 7200");
    CancellingSink second;
    ASSERT_FALSE(scan_others(second).is_error());
    // One of one reused means the empty digest did not mark the row as unfinished. The query after
    // it confirms that nothing filled the digest in.
    EXPECT_EQ(second.notices().at(1), "scan-progress vectorizing 1/1");
    EXPECT_EQ(query("SELECT phash FROM metadata"), "");
}

// Counts the progress notices of many scans by kind and lets a test wait for a count.
class CountingSink final : public EventSink {
  public:
    // Several scans share this sink and may call it from different threads, hence the mutex around
    // the counts.
    tessil::ErrorOr<void> emit(std::string_view, const tessil::Json& payload) override {
        std::lock_guard lock(m_mutex);
        ++m_counts[payload.value("messageKind", "")];
        m_changed.notify_all();
        return {};
    }
    // Returns at once if the count was reached before the call, since the counts are kept. It adds
    // up notices over all scans, so it equals a number of scans only for a kind that each scan
    // sends once.
    void wait_for(const std::string& kind, size_t count) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_counts[kind] >= count; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, size_t> m_counts;
};

// With one scan per runtime worker held inside its walk and per-file pass (the catalogue
// reader is locked) or inside its prune (the writer is locked), a runtime task still runs:
// those steps wait on the blocking pool, never on a worker. A 2-core machine stalled every task
// command during a scan otherwise.
TEST_F(ScanDriver, a_busy_scan_leaves_the_runtime_workers_to_other_tasks) {
    testing::write_file(root() + "/notes.txt", "notes");
    // One scan per worker is the smallest number that could occupy the whole runtime if each scan
    // blocked the worker it runs on.
    const size_t workers = tessil::Runtime::shared().worker_count();
    struct Case {
        const char* what;
        bool hold_writer;
        KindFlags flags;
        // The last notice a scan sends before the step that waits on the held connection.
        const char* reached;
    };
    // The first case scans the kind notes.txt belongs to, so there is a file to look up through
    // the reader. The second scans photos, of which there are none, so no analysed row has to be
    // written before the prune asks for the writer.
    const Case cases[] = {
        {"walk and per-file pass", false, KindFlags{.others = true}, "indexing"},
        {"prune", true, KindFlags{.photos = true}, "vectorizing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountingSink counting;
        std::vector<tessil::JoinHandle<tessil::ErrorOr<std::vector<DuplicateGroup>>>> scans;
        // Declared outside the block because the probe task keeps a pointer to it and may still be
        // waiting to run when the block ends after a timeout.
        std::promise<void> probe_ran;
        auto probe_done = probe_ran.get_future();
        std::future_status status;
        {
            // Held until the end of the block. It has to be released before the handles are waited
            // for below, as the scans cannot finish without this connection.
            auto held = (c.hold_writer ? state->db->writer : state->db->reader)->lock();
            for (size_t i = 0; i < workers; ++i) {
                ScanRequest r = request(root());
                r.window = &counting;
                r.scan_photos = c.flags.photos;
                r.scan_others = c.flags.others;
                scans.push_back(tessil::spawn(run_scan(std::move(r))));
            }
            // The probe is started only after every scan has sent its last notice before the held
            // step; an earlier start could let it run on a worker that is still idle.
            counting.wait_for(c.reached, workers);
            // The promise is passed as a parameter, which is copied into the coroutine frame. A
            // capture would live in the lambda object, which is gone after this block.
            auto probe = [](std::promise<void>* ran) -> tessil::Task<void> {
                ran->set_value();
                co_return;
            };
            auto probe_handle = tessil::spawn(probe(&probe_ran));
            // Not a timing: the bound only keeps a broken build from hanging; the assertion is
            // that the task ran while every scan was still held.
            status = probe_done.wait_for(std::chrono::seconds(30));
            (void)probe_handle;
        }
        EXPECT_EQ(status, std::future_status::ready);
        // Two layers are checked: the outer result tells whether the task could be joined, the
        // inner one is the scan's own outcome.
        for (auto& handle : scans) {
            auto result = handle.wait();
            ASSERT_FALSE(result.is_error()) << result.error().text();
            EXPECT_FALSE(result.value().is_error()) << result.value().error().text();
        }
        // After a timeout the probe runs only once the scans let go. Waiting here keeps the
        // promise alive until it has been set.
        probe_done.wait();
    }
}

TEST(PhotoStageLines, mark_a_cancelled_run_and_divide_by_at_least_one_photo) {
    // 12 photos in 2.0 seconds give 6.0 per second. The cancel note is expected because 12 is less
    // than 24; the full run below has none.
    EXPECT_EQ(
        photo_stage_line(12, 24, 2.0),
        "[scan] photos: ОБРАБОТАНО 12 из 24 · 2.00s · 6.0 файл/с (ОТМЕНЕНО — обработаны не все)");
    // An elapsed time of zero counts as one microsecond in the rate: 24 / 0.000001 = 24000000.
    EXPECT_EQ(photo_stage_line(24, 24, 0.0),
              "[scan] photos: ОБРАБОТАНО 24 из 24 · 0.00s · 24000000.0 файл/с");
    // With no photos processed the averages divide by one, so they come out as zeros and not as
    // NaN.
    ScanTimings none;
    EXPECT_EQ(
        photo_averages_line(none),
        "[scan] стадии (средн. на файл): диск+хэш 0.0ms · декод 0.0ms · резкость+dHash+инференс "
        "0.0ms · копий пропущено 0 (0%)");
    // Totals are divided by the 8 photos: 8 ms gives 1.0, 20 ms gives 2.5 and 4 ms gives 0.5. One
    // skipped copy out of 8 is 12.5%.
    ScanTimings some;
    some.photos_processed = 8;
    some.copies_skipped = 1;
    some.disk_hash_ns = 8'000'000;
    some.decode_ns = 20'000'000;
    some.features_ns = 4'000'000;
    EXPECT_EQ(
        photo_averages_line(some),
        "[scan] стадии (средн. на файл): диск+хэш 1.0ms · декод 2.5ms · резкость+dHash+инференс "
        "0.5ms · копий пропущено 1 (12.5%)");
}

} // namespace
} // namespace pairwick
