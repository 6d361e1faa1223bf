/*
 * Checks how PDF and CBZ documents are analysed, stored and grouped, mostly by running whole scans
 * over generated files. Each fixture test writes documents into one folder, scans it and then
 * looks at two results: the groups returned and the catalogue rows, read from the database file by
 * a separate SQLite query. The application state lives as long as the test, so a second scan
 * starts from the rows the first one left. The last test needs no scan and calls the fingerprint
 * job directly.
 */
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/catalogue_db.h"
#include "onnx_engine/siglip_test_models.h"
#include "scanner/document_stage.h"
#include "scanner/scan_driver.h"
#include "scanner_fixture.h"
#include "support/app_state_fixture.h"
#include "support/hostile_documents.h"
#include "support/pdf_writer.h"
#include "support/recording_sink.h"
#include "support/sqlite_cli.h"
#include "support/temp_folder.h"
#include "tessil/runtime.h"

namespace pairwick {
namespace {

namespace fs = std::filesystem;
using testing::path_sets;
using testing::PathSets;

// The catalogue in "data" and the scanned "docs" are sibling folders, so the database is never
// among the files being scanned. A failed ASSERT in SetUp keeps the test body from running on a
// null state.
class DocumentScan : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = testing::scan_state_in(tmp.path() / "data");
        ASSERT_FALSE(opened.is_error()) << opened.error().text();
        state = opened.release_value();
        fs::create_directories(root());
    }

    std::string root() const { return (tmp.path() / "docs").string(); }
    std::string in_root(const std::string& name) const { return root() + "/" + name; }

    // Builds a fresh request each time over the same state and waits for the scan to end. The
    // request holds only a raw pointer to the sink, which is a member and so outlives the call.
    tessil::ErrorOr<std::vector<DuplicateGroup>> scan() {
        ScanRequest request;
        request.window = &sink;
        request.context = state->scan_context();
        request.path_a = root();
        request.scan_docs = true;
        request.threshold = 0.9;
        return tessil::block_on(run_scan(std::move(request)));
    }

    // Results come back as text with columns joined by "|", so counts are compared with strings
    // such as "4".
    std::string query(const std::string& sql) {
        return testing::sqlite3_query((tmp.path() / "data" / kCatalogueFileName).string(), sql);
    }

    // A report, its copy, the report saved again by another writer with one word changed, and
    // an unrelated letter.
    void make_documents() {
        testing::PdfSpec report;
        for (unsigned page = 0; page < 2; ++page)
            report.pages.push_back(
                {612, 792, testing::filler_lines(120, page + 1), {{60, 60, 200, 90}}});
        testing::write_pdf(in_root("report.pdf"), report);
        fs::copy_file(in_root("report.pdf"), in_root("report copy.pdf"));
        testing::PdfSpec resaved = report;
        resaved.producer = "another office suite";
        // One line of the second page changes and the first page stays the same, so the files
        // differ in bytes but hardly in content. The report itself is untouched, since resaved is
        // a copy.
        resaved.pages[1].lines[3] = "changed " + resaved.pages[1].lines[3];
        testing::write_pdf(in_root("report resaved.pdf"), resaved);
        testing::PdfSpec letter;
        letter.pages.push_back(
            {612, 792, testing::filler_lines(120, 77), {{300, 400, 250, 300}, {40, 40, 100, 50}}});
        testing::write_pdf(in_root("letter.pdf"), letter);
    }

    // Declared first and so destroyed last, after the fixture has let go of the state that uses
    // the folder.
    testing::TempFolder tmp;
    std::shared_ptr<AppState> state;
    testing::RecordingSink sink;
};

TEST_F(DocumentScan, a_headless_scan_groups_a_pdf_its_copy_and_its_resave_but_not_a_stranger) {
    make_documents();
    auto groups = scan();
    ASSERT_FALSE(groups.is_error()) << groups.error().text();
    EXPECT_EQ(path_sets(groups.value()),
              (PathSets{{in_root("report.pdf"), in_root("report copy.pdf"),
                         in_root("report resaved.pdf")}}));
    // The letter counts here too: it is left out of the group although it was fully analysed, not
    // because its analysis failed. The stored resolution is twice the page size: 612 x 2 = 1224
    // and 792 x 2 = 1584.
    EXPECT_EQ(query("SELECT COUNT(*) FROM metadata WHERE text_fp IS NOT NULL AND vector IS NOT "
                    "NULL AND resolution = '1224x1584'"),
              "4");
}

TEST_F(DocumentScan, a_reused_pdf_without_a_fingerprint_gets_one_and_keeps_its_time) {
    make_documents();
    ASSERT_FALSE(scan().is_error());
    const std::string where = " FROM metadata WHERE path = '" + in_root("letter.pdf") + "'";
    // The fingerprint is a blob, so hex turns it into text that can be compared.
    const std::string before = query("SELECT last_scan, hex(text_fp)" + where);
    // Size, time and vector stay as they were, so the rows remain reusable and lack only the
    // fingerprint.
    query("UPDATE metadata SET text_fp = NULL");
    // Without this check an update that changed nothing would let the final count of 0 pass.
    ASSERT_EQ(query("SELECT COUNT(*) FROM metadata WHERE text_fp IS NULL"), "4");
    auto groups = scan();
    ASSERT_FALSE(groups.is_error()) << groups.error().text();
    EXPECT_EQ(groups.value().size(), 1u);
    // An unchanged last_scan shows that the row was completed and not analysed anew; the equal hex
    // shows that the same text gives the same fingerprint again.
    EXPECT_EQ(query("SELECT last_scan, hex(text_fp)" + where), before);
    EXPECT_EQ(query("SELECT COUNT(*) FROM metadata WHERE text_fp IS NULL"), "0");
}

TEST_F(DocumentScan, broken_pdfs_get_rows_and_the_scan_goes_on) {
    make_documents();
    testing::PdfSpec locked;
    locked.pages.push_back({612, 792, {"secret"}, {}});
    locked.encrypted = true;
    testing::write_pdf(in_root("locked.pdf"), locked);
    testing::write_file(in_root("garbage.pdf"), std::string(3000, 'z'));
    // Only the first 50 bytes are kept, so the file begins as a PDF but has neither its objects
    // nor its end.
    testing::write_file(in_root("cut.pdf"), testing::make_pdf(locked).substr(0, 50));
    auto groups = scan();
    ASSERT_FALSE(groups.is_error()) << groups.error().text();
    // The three broken files have neither vector nor fingerprint, and must not be grouped for
    // being alike in that.
    EXPECT_EQ(groups.value().size(), 1u);
    EXPECT_EQ(query("SELECT COUNT(*) FROM metadata WHERE resolution = 'PDF/CBZ Document' AND "
                    "vector IS NULL AND text_fp IS NULL"),
              "3");
}

TEST_F(DocumentScan, hostile_documents_get_failed_rows_and_the_good_ones_are_still_grouped) {
    make_documents();
    const auto hostile = testing::write_hostile_documents(root());
    // Keeps the test from passing on a set of documents that has shrunk.
    ASSERT_GE(hostile.size(), 27u);
    auto groups = scan();
    ASSERT_FALSE(groups.is_error()) << groups.error().text();
    const PathSets sets = path_sets(groups.value());
    // Looks for the one group instead of comparing all, which leaves room for hostile documents
    // that do open to form groups of their own.
    EXPECT_TRUE(sets.contains(
        {in_root("report.pdf"), in_root("report copy.pdf"), in_root("report resaved.pdf")}));
    // One row for each hostile file plus the four good ones: with 27 hostile files, 31 rows.
    EXPECT_EQ(query("SELECT COUNT(*) FROM metadata"), std::to_string(hostile.size() + 4));
    // The bombs, the archives that lie and the files past every bound: rows without pages.
    EXPECT_EQ(query("SELECT COUNT(*) FROM metadata WHERE dhash IS NULL AND vector IS NULL AND "
                    "resolution = 'PDF/CBZ Document'"),
              "14");
    // The total above does not say which files failed, so these are checked by name. SQLite prints
    // a true IS NULL as 1.
    for (const char* bomb : {"content-bomb.pdf", "bomb-lying.cbz", "bomb-pages.cbz",
                             "nested-archives.cbz", "many-members.cbz"})
        EXPECT_EQ(query("SELECT resolution, dhash IS NULL FROM metadata WHERE path = '" +
                        in_root(bomb) + "'"),
                  "PDF/CBZ Document|1")
            << bomb;
}

TEST(TextFingerprintJob, gives_results_in_order_for_the_fingerprints_it_could_compute) {
    testing::TempFolder tmp;
    testing::PdfSpec spec;
    spec.pages.push_back({612, 792, testing::filler_lines(40, 3), {}});
    testing::write_pdf(tmp / "a.pdf", spec);
    testing::write_file(tmp / "b.pdf", "broken");
    testing::write_pdf(tmp / "c.pdf", spec);
    // The numbers 4, 7 and 9 differ from the positions 0, 1 and 2, so the test can tell that a
    // result carries its job's own index. The broken job 7 leaves no entry, not an empty one.
    const std::vector<TextFingerprintJob> jobs{
        {4, tmp.file("a.pdf")}, {7, tmp.file("b.pdf")}, {9, tmp.file("c.pdf")}};
    std::atomic<bool> cancel{false};
    auto results = text_fp_job_task(jobs, cancel);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].first, 4u);
    EXPECT_EQ(results[1].first, 9u);
    EXPECT_FALSE(results[0].second.empty());
    EXPECT_EQ(results[0].second, results[1].second);
    // With the flag set before the call, even the jobs that succeeded a moment ago give nothing.
    cancel.store(true);
    EXPECT_TRUE(text_fp_job_task(jobs, cancel).empty());
}

} // namespace
} // namespace pairwick
