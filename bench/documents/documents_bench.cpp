// Document throughput: pages rendered per second (PDFium render and JPEG encoding of every page)
// against `pdftoppm -r 72 -jpeg` of the same pages at the same pixel size, and documents analysed
// per second (sampled thumbnails, measures, embeddings with the small generated model, text
// fingerprint) on the 311-page gnuplot manual and on a folder of 100 generated PDFs. Also the
// peak resident memory. Arguments: [gnuplot.pdf] [model.onnx].

#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "documents/discrete_pages.h"
#include "documents/document_analysis.h"
#include "documents/pdfium_library.h"
#include "support/child_process.h"
#include "support/pdf_writer.h"
#include "support/temp_folder.h"

using namespace pairwick;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

long peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "bench_documents: %s\n", text.c_str());
    std::exit(1);
}

// Every page of the document opened once, rendered at 72 dpi (the box is the longer side in
// points) and encoded as JPEG: the work pdftoppm -r 72 -jpeg does.
double render_all_pages(const std::string& path, uint64_t& pages) {
    auto start = Clock::now();
    auto lock = lock_pdfium();
    if (lock.is_error())
        fail(lock.error().text());
    auto document = pdfium_load_document_from_file(lock.value(), path);
    if (document.is_error())
        fail(document.error().text());
    pages = document.value().page_count();
    for (uint64_t i = 0; i < pages; ++i) {
        auto page = PdfPage::load(document.value(), i);
        if (page.is_error())
            fail(page.error().text());
        PdfPageSize size = page.value().size();
        auto image = page.value().render(
            static_cast<uint32_t>(std::round(std::max(size.width, size.height))));
        if (image.is_error())
            fail(image.error().text());
        if (encode_jpeg(image.value()).is_error())
            fail("JPEG encoding failed");
    }
    return seconds_since(start);
}

double pdftoppm_seconds(const std::string& path, const fs::path& out) {
    auto start = Clock::now();
    auto result = testing::run_program(
        {"/usr/bin/pdftoppm", "-r", "72", "-jpeg", path, (out / "p").string()});
    if (result.status != 0)
        fail("pdftoppm failed: " + result.output);
    return seconds_since(start);
}

// Pages one by one through the page command's path: the file reopened for every page.
double render_items(const std::string& path, uint64_t pages, RenderBox box) {
    auto start = Clock::now();
    for (uint64_t i = 0; i < pages; ++i)
        if (render_discrete_item(path, i, box).is_error())
            fail("render_discrete_item failed");
    return seconds_since(start);
}

void report_pages(const char* name, const std::string& path, const fs::path& scratch) {
    uint64_t pages = 0;
    const double ours = render_all_pages(path, pages);
    const double baseline = pdftoppm_seconds(path, scratch);
    std::printf("%-22s %5llu pages  render+JPEG %7.1f pages/s   pdftoppm -r 72 -jpeg %7.1f pages/s"
                "   ratio %.2f (target <= 1.5)\n",
                name, static_cast<unsigned long long>(pages), pages / ours, pages / baseline,
                ours / baseline);
    const double thumbs = render_items(path, pages, RenderBox::Thumbnail);
    const double full = render_items(path, pages, RenderBox::FullSize);
    std::printf(
        "%-22s %5s        thumbnails (384, reopened) %7.1f pages/s   full size (1200) %7.1f "
        "pages/s\n",
        "", "", pages / thumbs, pages / full);
}

} // namespace

int main(int argc, char** argv) {
    const fs::path binary = PAIRWICK_BINARY_DIR;
    fs::path manual = argc > 1 ? fs::path(argv[1]) : binary / "bench-data" / "gnuplot.pdf";
    if (argc <= 1 && !fs::exists(manual)) {
        auto fetched =
            testing::run_program({PAIRWICK_SOURCE_DIR "/bench/documents/fetch-gnuplot-pdf",
                                  (binary / "bench-data").string()});
        if (fetched.status != 0)
            fail("could not fetch gnuplot-doc: " + fetched.output);
    }
    const fs::path model = argc > 2 ? fs::path(argv[2]) : binary / "test-models" / "thumb768.onnx";
    if (!fs::exists(model))
        fail(model.string() + " is missing: run scripts/make-test-models " +
             model.parent_path().string());
    auto engine = std::make_shared<SiglipEngine>(model, 2, 2, true);

    testing::TempFolder tmp;
    fs::create_directories(tmp / "ppm-manual");
    fs::create_directories(tmp / "ppm-folder");
    fs::create_directories(tmp / "folder");
    std::printf("machine shared with other builds: figures are rough\n");
    report_pages("gnuplot.pdf", manual.string(), tmp / "ppm-manual");

    // 100 generated PDFs of 1 to 6 text pages; the same pages also as one document for pdftoppm.
    std::vector<std::string> folder;
    testing::PdfSpec all;
    for (unsigned i = 0; i < 100; ++i) {
        testing::PdfSpec spec;
        for (unsigned page = 0; page <= i % 6; ++page)
            spec.pages.push_back({612,
                                  792,
                                  testing::filler_lines(300, i * 7 + page),
                                  {{60, 60, 100.0 + page * 30, 80}}});
        all.pages.insert(all.pages.end(), spec.pages.begin(), spec.pages.end());
        folder.push_back((tmp / "folder" / ("doc" + std::to_string(i) + ".pdf")).string());
        testing::write_pdf(folder.back(), spec);
    }
    testing::write_pdf(tmp / "all.pdf", all);
    report_pages("100 generated (joined)", tmp.file("all.pdf"), tmp / "ppm-folder");

    auto start = Clock::now();
    CatalogueRow row = analyse_document(manual.string(), *engine);
    const double manual_seconds = seconds_since(start);
    std::printf("analysis gnuplot.pdf   %.2f s (%zu pages sampled, %zu fingerprint values)\n",
                manual_seconds, row.vectors ? row.vectors->size() : size_t{0},
                row.text_fp ? row.text_fp->size() : size_t{0});

    std::atomic<bool> cancel{false};
    DocumentJobContext context{&cancel, engine, {}, {}};
    start = Clock::now();
    std::vector<CatalogueRow> rows = document_job_task(folder, context);
    const double folder_seconds = seconds_since(start);
    std::printf("analysis 100 PDFs      %.1f documents/s (%.2f s, %zu rows, parallel job)\n",
                rows.size() / folder_seconds, folder_seconds, rows.size());
    std::printf("peak resident memory   %ld MiB\n", peak_rss_mib());
    return 0;
}
