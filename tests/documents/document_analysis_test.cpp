/*
 * Checks how a document on disk becomes a catalogue row: which pages are sampled, what a PDF or a
 * CBZ contributes, and what remains when it cannot be read. The fixture writes small files into a
 * temporary folder and runs them through one engine, by single document or as a job over a list of
 * paths. Time is steered by injected clocks whose readings are counted, so several tests depend on
 * how often the analysis asks for the time. The case without a PDF library needs a process that
 * has not searched for one yet, so the executable starts itself again and a static initialiser
 * acts as the child.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "documents/discrete_pages.h"
#include "documents/document_analysis.h"
#include "documents/documents_test_support.h"
#include "documents/pdfium_library.h"
#include "files/digests.h"
#include "image_features/pixel_budget.h"
#include "onnx_engine/siglip_test_models.h"
#include "support/child_process.h"
#include "support/hostile_documents.h"
#include "support/pdf_writer.h"
#include "support/temp_folder.h"

namespace pairwick {
namespace {

namespace fs = std::filesystem;

TEST(PageSample, spreads_at_most_five_pages_over_the_document) {
    struct Case {
        uint64_t pages;
        std::vector<uint64_t> sample;
    };
    // Every non-empty case fits rounding 15, 30, 50, 70 and 85 percent of the last index and
    // dropping duplicates. For 100 pages the last index is 99, giving 14.85, 29.7, 49.5, 69.3 and
    // 84.15, hence 15, 30, 50, 69, 84. For 5 pages it gives 0.6, 1.2, 2, 2.8 and 3.4, which
    // collapse to 1, 2, 3.
    const Case cases[] = {
        {0, {}},
        {1, {0}},
        {2, {0, 1}},
        {3, {0, 1, 2}},
        {4, {0, 1, 2, 3}},
        {5, {1, 2, 3}},
        {6, {1, 2, 3, 4}},
        {10, {1, 3, 5, 6, 8}},
        {100, {15, 30, 50, 69, 84}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(page_sample(c.pages), c.sample) << c.pages;
}

class DocumentAnalysis : public ::testing::Test {
  protected:
    // GoogleTest constructs the fixture anew for each test, so neither the engine nor the folder
    // carries anything over from another test.
    std::shared_ptr<SiglipEngine> engine = testing::engine_on(testing::test_model("thumb768.onnx"));
    testing::TempFolder tmp;

    // Each page gets its own filler text, seeded with seed + i, and a box whose third value cycles
    // through 80, 120, 160, 200 and 240, so neighbouring pages differ in both words and picture.
    std::string pdf(const std::string& name, size_t pages, unsigned seed = 1) {
        testing::PdfSpec spec;
        for (size_t i = 0; i < pages; ++i)
            spec.pages.push_back({612,
                                  792,
                                  testing::filler_lines(60, seed + static_cast<unsigned>(i)),
                                  {{60, 60, 80.0 + 40.0 * static_cast<double>(i % 5), 120}}});
        testing::write_pdf(tmp / name, spec);
        return tmp.file(name);
    }
};

TEST_F(DocumentAnalysis, a_pdf_gets_its_sampled_pages_its_size_and_its_fingerprint) {
    struct Case {
        size_t pages;
        size_t analysed;
    };
    // The analysed counts follow from the page sample: five pages are sampled as 1, 2, 3 and ten
    // as 1, 3, 5, 6, 8.
    for (const Case c : {Case{1, 1}, Case{5, 3}, Case{10, 5}}) {
        const std::string path = pdf("doc" + std::to_string(c.pages) + ".pdf", c.pages);
        CatalogueRow row = analyse_document(path, *engine);
        EXPECT_EQ(row.path, path);
        EXPECT_EQ(row.size, fs::file_size(path));
        // For documents this field holds a hash of the file, not of a rendered page.
        EXPECT_EQ(row.phash, quick_file_hash(path).value());
        // The page size in points, doubled: 612 x 792 becomes 1224 x 1584.
        EXPECT_EQ(row.resolution, "1224x1584");
        EXPECT_EQ(row.codec, "Unknown");
        // This has to be an ASSERT, because the next line dereferences the optional.
        ASSERT_TRUE(row.vectors) << c.pages;
        EXPECT_EQ(row.vectors->size(), c.analysed);
        ASSERT_TRUE(row.dhashes);
        EXPECT_EQ(row.dhashes->size(), c.analysed);
        EXPECT_GT(row.sharpness, 0);
        ASSERT_TRUE(row.text_fp);
        EXPECT_FALSE(row.text_fp->empty());
        EXPECT_GT(row.last_scan, 0);
    }
}

TEST_F(DocumentAnalysis, only_a_three_letter_pdf_extension_gets_a_fingerprint) {
    const std::string upper = pdf("REPORT.PDF", 1);
    // A byte-for-byte copy, so whatever differs between the two rows can only come from the
    // extension.
    fs::copy_file(upper, tmp / "report.pdfx");
    CatalogueRow row = analyse_document(upper, *engine);
    ASSERT_TRUE(row.text_fp);
    CatalogueRow other = analyse_document(tmp.file("report.pdfx"), *engine);
    EXPECT_FALSE(other.text_fp);
    // This fixed text stands in for a size wherever no page could be measured; the other tests use
    // it as the sign of a row without page data.
    EXPECT_EQ(other.resolution, "PDF/CBZ Document");
    EXPECT_FALSE(other.vectors);
    EXPECT_FALSE(other.dhashes);
}

TEST_F(DocumentAnalysis, a_cbz_is_sized_by_its_first_page_and_sampled_as_thumbnails) {
    // Three different sizes show that the resolution is taken from the first page alone. Unlike a
    // PDF page, its pixel size is reported as it is, not doubled.
    const std::string cbz = testing::make_cbz(tmp, "comic.cbz",
                                              {{"01.png", testing::png_bytes(2480, 3508, 1)},
                                               {"02.png", testing::png_bytes(800, 600, 2)},
                                               {"03.png", testing::png_bytes(600, 800, 3)}});
    CatalogueRow row = analyse_document(cbz, *engine);
    EXPECT_EQ(row.resolution, "2480x3508");
    ASSERT_TRUE(row.vectors);
    EXPECT_EQ(row.vectors->size(), 3u);
    EXPECT_FALSE(row.text_fp);

    // A valid archive without a single image gives the same bare row as a file that cannot be
    // opened.
    const std::string empty = testing::make_cbz(tmp, "empty.cbz", {{"notes.txt", "x"}});
    CatalogueRow none = analyse_document(empty, *engine);
    EXPECT_EQ(none.resolution, "PDF/CBZ Document");
    EXPECT_FALSE(none.vectors);
    EXPECT_FALSE(none.dhashes);
    EXPECT_EQ(none.sharpness, 0);
}

TEST_F(DocumentAnalysis, broken_pdfs_still_give_a_row) {
    testing::PdfSpec locked;
    locked.pages.push_back({612, 792, {"secret"}, {}});
    locked.encrypted = true;
    testing::write_pdf(tmp / "locked.pdf", locked);
    testing::write_file(tmp / "garbage.pdf", std::string(5000, 'g'));
    // Cut from the same encrypted document, but after 40 bytes, so it fails for its missing rest.
    testing::write_file(tmp / "truncated.pdf", testing::make_pdf(locked).substr(0, 40));
    for (const char* name : {"locked.pdf", "garbage.pdf", "truncated.pdf"}) {
        CatalogueRow row = analyse_document(tmp.file(name), *engine);
        EXPECT_EQ(row.resolution, "PDF/CBZ Document") << name;
        EXPECT_FALSE(row.vectors) << name;
        EXPECT_FALSE(row.text_fp) << name;
        // The hash needs only the bytes of the file, so it must be right even where no page can be
        // opened.
        EXPECT_EQ(row.phash, quick_file_hash(tmp.file(name)).value()) << name;
    }
}

// A clock for the time limit that moves only when the analysis reads it: the first `after`
// readings give the start, reading k after them k hours on.
struct SteppingClock {
    int after;
    // Shared, because the limits take their own copy of the clock: every copy counts into the same
    // number, and the test can read it afterwards through the object it kept.
    std::shared_ptr<std::atomic<int>> readings = std::make_shared<std::atomic<int>>(0);
    std::chrono::steady_clock::time_point operator()() const {
        // fetch_add gives the count before this call. With `after` at 2, readings 0 and 1 return
        // the start and reading 2 returns the start plus two hours.
        const int reading = readings->fetch_add(1);
        return std::chrono::steady_clock::time_point{} +
               std::chrono::hours(reading < after ? 0 : reading);
    }
};

TEST_F(DocumentAnalysis, a_document_past_its_time_limit_stops_between_pages_with_a_failed_row) {
    const std::string path = pdf("long.pdf", 10);
    // The start and the check before the first page read the start; the check before the
    // second page finds the hour gone.
    SteppingClock late{2};
    AnalysedDocument analysis = analyse_document_within(path, *engine, {.clock = late});
    // Only the clock is overridden here, so the text names the default limit.
    EXPECT_EQ(analysis.failure, "stopped after the time limit of 30 s");
    // Exactly three readings prove that the analysis stopped at the check before the second page.
    // An extra clock reading in the analysis would break this count.
    EXPECT_EQ(late.readings->load(), 3);
    // The first page was already finished by then, yet nothing of it is kept: a document over its
    // limit gives no partial vectors, hashes or text.
    EXPECT_EQ(analysis.row.resolution, "PDF/CBZ Document");
    EXPECT_FALSE(analysis.row.vectors);
    EXPECT_FALSE(analysis.row.dhashes);
    EXPECT_FALSE(analysis.row.text_fp);
    EXPECT_EQ(analysis.row.sharpness, 0);
    EXPECT_EQ(analysis.row.phash, quick_file_hash(path).value());

    // A clock that never moves lets all five sampled pages through.
    SteppingClock never{1000};
    AnalysedDocument whole = analyse_document_within(path, *engine, {.clock = never});
    EXPECT_FALSE(whole.failure);
    ASSERT_TRUE(whole.row.dhashes);
    EXPECT_EQ(whole.row.dhashes->size(), 5u);
    EXPECT_TRUE(whole.row.text_fp);

    // The job hands its limits to every document: an hour passes between any two readings.
    std::vector<std::string> paths{path, pdf("short.pdf", 1)};
    std::atomic<bool> cancel{false};
    DocumentJobContext context{&cancel, engine, {}, {}, {.clock = SteppingClock{0}}};
    std::vector<CatalogueRow> rows = document_job_task(paths, context);
    // A document that runs out of time still takes its place in the result; it is not dropped from
    // the list.
    ASSERT_EQ(rows.size(), 2u);
    for (const CatalogueRow& row : rows) {
        EXPECT_EQ(row.resolution, "PDF/CBZ Document") << row.path;
        EXPECT_FALSE(row.dhashes) << row.path;
    }
}

TEST_F(DocumentAnalysis, hostile_documents_fail_alone_within_the_budgets) {
    const auto hostile = testing::write_hostile_documents(tmp.path());
    // Those of which no page can be analysed; every other one is analysed in its bounds.
    const std::set<std::string> failing = {
        "bomb-declared.cbz",  "bomb-lying.cbz",      "bomb-pages.cbz",
        "content-bomb.pdf",   "bomb-png-header.cbz", "declares-10000-pages.pdf",
        "deep-page-tree.pdf", "garbage-pages.cbz",   "garbage.pdf",
        "many-members.cbz",   "nested-archives.cbz", "no-pages.cbz",
        "not-a-zip.cbz",      "png-over-limit.cbz",  "truncated.pdf"};
    // Fifteen names are listed as failing, so at least twelve of these documents must come through
    // with pages.
    ASSERT_GE(hostile.size(), 27u);
    for (const testing::HostileDocument& document : hostile) {
        AnalysedDocument analysis = analyse_document_within(tmp.file(document.name), *engine, {});
        // Compared both ways: a listed document that gets analysed is as wrong as an unlisted one
        // that fails.
        EXPECT_EQ(analysis.failure.has_value(), failing.contains(document.name))
            << document.name << ": " << analysis.failure.value_or("analysed");
        // A failure text and missing page hashes go together; a row has either both or neither.
        EXPECT_EQ(analysis.failure.has_value(), !analysis.row.dhashes) << document.name;
        if (analysis.row.dhashes) {
            EXPECT_LE(analysis.row.dhashes->size(), kMaxSampledPages) << document.name;
        }
        // Both budgets are shared by the whole process. Anything a document failed to give back
        // would shrink the room for the ones after it, so the balance is checked after each.
        EXPECT_EQ(cbz_entry_byte_budget().in_use(), 0u) << document.name;
        EXPECT_EQ(decode_pixel_budget().in_use(), 0u) << document.name;
    }
    // The high-water mark keeps the largest amount ever held, so one check after the loop covers
    // every document in it.
    EXPECT_LE(cbz_entry_byte_budget().high_water(), kMaxCbzEntryBytes);
    // A good document beside them is still analysed whole.
    CatalogueRow good = analyse_document(pdf("good.pdf", 3), *engine);
    ASSERT_TRUE(good.dhashes);
    EXPECT_EQ(good.dhashes->size(), 3u);
}

// A fresh process whose first PDF operation finds no library.
[[maybe_unused]] const bool kNoPdfiumChildRan = [] {
    // The variable is unset in a normal run; the initialiser then returns at once and the tests
    // start as usual.
    const char* path = std::getenv("PW_DOCUMENT_WITHOUT_PDFIUM");
    if (!path)
        return false;
    (void)pdfium_library_from({{"absent", fs::path(path).parent_path() / "absent"}});
    auto engine = testing::engine_on(std::getenv("PW_DOCUMENT_MODEL"));
    // The search above looked in one folder that does not exist, and its result stays for the life
    // of the process, so this analysis cannot find a library later on.
    CatalogueRow row = analyse_document(path, *engine);
    bool ok = row.resolution == "PDF/CBZ Document" && !row.vectors && !row.dhashes &&
              row.sharpness == 0 && !row.text_fp && row.codec == "Unknown" &&
              row.phash == quick_file_hash(path).value();
    // Leaves before main, so the child never starts the test runner. Code 3 means a wrong row,
    // which the parent can tell apart from a crash.
    _exit(ok ? 0 : 3);
}();

TEST_F(DocumentAnalysis, without_pdfium_a_pdf_keeps_only_its_file_facts) {
    const std::string path = pdf("plain.pdf", 2);
    pid_t child =
        testing::spawn_self({"PW_DOCUMENT_WITHOUT_PDFIUM=" + path,
                             "PW_DOCUMENT_MODEL=" + testing::test_model("thumb768.onnx").string()});
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // False if a signal ended the child, in which case there is no exit status to read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(DocumentAnalysis, the_job_keeps_list_order_and_starts_nothing_after_a_cancel) {
    std::vector<std::string> paths;
    for (int i = 0; i < 6; ++i)
        paths.push_back(pdf("d" + std::to_string(i) + ".pdf", 1, static_cast<unsigned>(i)));
    std::atomic<bool> cancel{false};
    // Atomic, so that the count stays exact should the callback run on more than one thread.
    std::atomic<int> progressed{0};
    DocumentJobContext context{&cancel, engine, [&](std::string_view) { ++progressed; }, {}};
    std::vector<CatalogueRow> rows = document_job_task(paths, context);
    ASSERT_EQ(rows.size(), paths.size());
    // Each path must come back at its own index, whatever order the documents were finished in.
    for (size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(rows[i].path, paths[i]);
    EXPECT_EQ(progressed.load(), 6);
    cancel.store(true);
    // With the flag already set the job returns no rows at all, and the unchanged count below
    // shows that no document was begun.
    EXPECT_TRUE(document_job_task(paths, context).empty());
    EXPECT_EQ(progressed.load(), 6);
}

TEST_F(DocumentAnalysis, the_job_renders_every_document_while_the_session_is_being_created) {
    // The model arrives through a FIFO, so that the session's creation lasts until the test
    // writes it: it is written only once every document has been rendered and measured, which
    // the documents' clock readings show (three for a one-page PDF: the start, the check before
    // the page and the one after).
    const fs::path fifo = tmp / "model.onnx";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ifstream source(testing::test_model("thumb768.onnx"), std::ios::binary);
    const std::string model((std::istreambuf_iterator<char>(source)),
                            std::istreambuf_iterator<char>());
    // This must return without reading the model: nobody writes to the FIFO yet, so opening it
    // here would block for good.
    auto blocked = testing::engine_on(fifo);

    constexpr int kDocuments = 6;
    std::vector<std::string> paths;
    for (int i = 0; i < kDocuments; ++i)
        paths.push_back(pdf("w" + std::to_string(i) + ".pdf", 1, static_cast<unsigned>(i)));
    std::mutex mutex;
    std::condition_variable readings_changed;
    int readings = 0;
    DocumentLimits limits;
    // The clock captures locals of this test by reference, so they have to outlive the job. It
    // counts readings but always returns the same moment, so no document can reach its time limit.
    limits.clock = [&] {
        std::lock_guard lock(mutex);
        ++readings;
        readings_changed.notify_all();
        return std::chrono::steady_clock::time_point{};
    };
    std::thread writer([&] {
        {
            std::unique_lock lock(mutex);
            // Six documents with three readings each make 18. If the job waited for the session
            // before rendering, the count would never get there and the test would hang rather
            // than fail.
            readings_changed.wait(lock, [&] { return readings >= 3 * kDocuments; });
        }
        // Opening a FIFO for writing waits for a reader, and closing it at the end of the scope is
        // what tells that reader that the model is complete.
        std::ofstream out(fifo, std::ios::binary);
        out.write(model.data(), static_cast<std::streamsize>(model.size()));
    });
    std::atomic<bool> cancel{false};
    DocumentJobContext context{&cancel, blocked, {}, {}, limits};
    std::vector<CatalogueRow> rows = document_job_task(paths, context);
    writer.join();
    ASSERT_EQ(rows.size(), paths.size());
    for (const CatalogueRow& row : rows) {
        ASSERT_TRUE(row.vectors) << row.path;
        EXPECT_EQ(row.vectors->size(), 1u) << row.path;
        // Both engines run the same model, so a vector computed after the late start must equal
        // one from the ordinary engine.
        EXPECT_EQ(row.vectors, analyse_document(row.path, *engine).vectors) << row.path;
    }
}

} // namespace
} // namespace pairwick
