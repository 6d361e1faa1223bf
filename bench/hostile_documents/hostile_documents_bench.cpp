// A document scan of hostile PDFs and CBZs (deep nesting, 10,000 pages, 20000² pt pages,
// decompression bombs, nested archives, too many members) beside good documents that must
// still be grouped: the document stage's time, the process's peak resident memory, the rows
// that failed and the groups found. Arguments: [model.onnx [--each]]; with --each, every hostile
// document is first analysed alone in a child process for its own time and memory.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "documents/document_analysis.h"
#include "onnx_engine/siglip_engine.h"
#include "scanner/scan_driver.h"
#include "support/app_state_fixture.h"
#include "support/bench_support.h"
#include "support/hostile_documents.h"
#include "support/pdf_writer.h"
#include "support/recording_sink.h"
#include "support/sqlite_cli.h"
#include "support/temp_folder.h"
#include "tessil/runtime.h"

using namespace pairwick;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A report, its copy and its resave (one group), and a comic with its copy (another).
void write_good_documents(const fs::path& folder) {
    // Both pages are 612 by 792 points. Their filler text takes the page number as its second
    // argument, so each page has its own call, while both carry a rectangle with the same numbers.
    testing::PdfSpec report;
    for (unsigned page = 0; page < 2; ++page)
        report.pages.push_back(
            {612, 792, testing::filler_lines(120, page + 1), {{60, 60, 200, 90}}});
    testing::write_pdf(folder / "good report.pdf", report);
    // copy_file throws when the target exists, so the folder must not hold these names yet; main
    // passes one made inside a new temporary folder.
    fs::copy_file(folder / "good report.pdf", folder / "good report copy.pdf");
    // The pages stay as they were and just the producer changes, so the resave holds the same
    // content in a file written separately. This has to come after the first write and the copy,
    // or all three would carry the new producer.
    report.producer = "another office suite";
    testing::write_pdf(folder / "good report resaved.pdf", report);
    // A good document without a copy: its text argument and its rectangle differ from the
    // report's.
    testing::PdfSpec letter;
    letter.pages.push_back({612, 792, testing::filler_lines(120, 77), {{300, 400, 250, 300}}});
    testing::write_pdf(folder / "good letter.pdf", letter);
}

// Each hostile document analysed alone in a child process: its time and its peak memory.
void report_each(const fs::path& docs, const std::vector<testing::HostileDocument>& hostile,
                 const fs::path& model) {
    std::printf("each alone (child process): seconds, peak MiB, pages analysed\n");
    for (const auto& document : hostile) {
        // The child inherits the unwritten stdio buffer, and its own flush would print those lines
        // a second time, so the buffer must be empty before the fork.
        std::fflush(stdout);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(2);
            // The engine is built inside the child, after the fork and before the clock starts:
            // loading the model stays out of the time, but its memory still counts in the peak.
            auto engine = std::make_shared<SiglipEngine>(model, 1, 1, true);
            auto start = Clock::now();
            CatalogueRow row = analyse_document((docs / document.name).string(), *engine);
            std::printf("  %-26s %6.2f s %6lu MiB %zu\n", document.name.c_str(),
                        bench::seconds_since(start), bench::peak_resident_kib() / 1024,
                        row.dhashes ? row.dhashes->size() : size_t{0});
            // _exit runs no destructors and flushes no streams. The line would be lost without
            // this flush, and a normal exit path could run cleanup that belongs to the parent,
            // which still needs its temporary folder.
            std::fflush(stdout);
            ::_exit(0);
        }
        // Waiting inside the loop lets one child run at a time, so the documents do not compete
        // for the processor while they are timed.
        int status = 0;
        ::waitpid(child, &status, 0);
        // A crash or a non-zero exit costs one line and the loop goes on. The number printed is
        // the raw wait status, not the exit code: on Linux, exit code 1 shows as 256.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            std::printf("  %-26s ended abnormally (status %d)\n", document.name.c_str(), status);
    }
}

} // namespace

int main(int argc, char** argv) {
    const fs::path model =
        argc > 1 ? fs::path(argv[1]) : fs::path(PAIRWICK_BINARY_DIR) / "test-models/thumb768.onnx";
    if (!fs::exists(model))
        bench::fail(model.string() + " is missing: run scripts/make-test-models " +
                    model.parent_path().string());

    testing::TempFolder tmp;
    // The documents and the application's data are siblings under the temporary folder, so neither
    // the size count nor the scan meets the database or the log.
    const fs::path docs = tmp / "docs";
    fs::create_directories(docs);
    auto generating = Clock::now();
    std::vector<testing::HostileDocument> hostile = testing::write_hostile_documents(docs);
    write_good_documents(docs);
    uintmax_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(docs))
        bytes += entry.file_size();
    std::printf("%zu hostile documents + 4 good ones, %.1f MiB on disk, generated in %.1f s\n",
                hostile.size(), bytes / 1048576.0, bench::seconds_since(generating));
    for (const auto& document : hostile)
        std::printf("  %-26s %s\n", document.name.c_str(), document.attack.c_str());
    // A peak never falls, so the figure printed after the scan includes what generating the
    // documents needed. This earlier value shows how much of it was there already.
    const uint64_t rss_before = bench::peak_resident_kib() / 1024;
    // The flag is read as the second argument, so the model path has to be given before it.
    if (argc > 2 && std::string(argv[2]) == "--each")
        report_each(docs, hostile, model);

    auto opened = testing::app_state_in(tmp / "data");
    if (opened.is_error())
        bench::fail(opened.error().text());
    std::shared_ptr<AppState> state = opened.release_value();
    // The engine is set before scan_context() is called below, so the context is taken from a
    // state that already has it.
    state->engine = std::make_shared<SiglipEngine>(model, 2, 2, true);
    testing::RecordingSink sink;
    ScanRequest request;
    // The request holds a plain pointer to this local sink, which must outlive the scan; block_on
    // keeps main here until the scan has its result.
    request.window = &sink;
    request.context = state->scan_context();
    request.path_a = docs.string();
    request.scan_docs = true;
    request.threshold = 0.9;

    // The scan's lines go to a file, read back for the stage line and the failure lines.
    const fs::path log = tmp / "scan.log";
    // Text still buffered for stderr would otherwise end up in the log once descriptor 2 is
    // switched.
    std::fflush(stderr);
    // This duplicate is the way back to the real stderr. Switching the descriptor itself also
    // catches lines from other threads and from code that writes without stdio.
    const int saved = ::dup(2);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 2);
    auto start = Clock::now();
    auto groups = tessil::block_on(run_scan(std::move(request)));
    const double scan_seconds = bench::seconds_since(start);
    // Flushed while descriptor 2 still points at the log, so the scan's last lines are in the file
    // before it is read back.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(out);
    // Tested after stderr is restored, so the message is not written into the log.
    if (groups.is_error())
        bench::fail(groups.error().text());

    const std::string lines = testing::read_file(log);
    size_t failure_lines = 0;
    // A last line without a newline is still handled. For "ab\ncd" the line starts are 0 and 3;
    // the second search finds nothing, end becomes 5, and at = 6 ends the loop.
    for (size_t at = 0; at < lines.size();) {
        size_t end = lines.find('\n', at);
        if (end == std::string::npos)
            end = lines.size();
        const std::string line = lines.substr(at, end - at);
        if (line.starts_with("[scan] docs:"))
            std::printf("stage line: %s\n", line.c_str());
        if (at == 0)
            std::printf("failure lines:\n");
        if (line.starts_with("[docs]")) {
            ++failure_lines;
            std::printf("  %s\n", line.c_str());
        }
        at = end + 1;
    }
    // The row counts come from the database file by its path, not from the state in memory, so
    // they show what the scan stored.
    const std::string db = (tmp / "data" / "vectors.db").string();
    std::printf("scan %.2f s; peak resident memory %lu MiB (%lu MiB before the scan)\n",
                scan_seconds, bench::peak_resident_kib() / 1024, rss_before);
    std::printf(
        "rows %s, failed rows (no page analysed) %s, document failure lines %zu\n",
        testing::sqlite3_query(db, "SELECT COUNT(*) FROM metadata").c_str(),
        testing::sqlite3_query(db, "SELECT COUNT(*) FROM metadata WHERE dhash IS NULL").c_str(),
        failure_lines);
    std::printf("groups %zu:\n", groups.value().size());
    for (const DuplicateGroup& group : groups.value()) {
        std::string names;
        for (const CatalogueRow& row : group.files)
            names += " [" + fs::path(row.path).filename().string() + "]";
        std::printf(" %s\n", names.c_str());
    }
    return 0;
}
