// Document throughput: pages rendered per second (PDFium render and JPEG encoding of every page)
// against `pdftoppm -r 72 -jpeg` of the same pages at the same pixel size, each side's wall and
// processor time and its minor page faults per page, and documents analysed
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
#include <thread>
#include <vector>

#include "documents/discrete_pages.h"
#include "documents/document_analysis.h"
#include "documents/pdfium_library.h"
#include "support/bench_support.h"
#include "support/child_process.h"
#include "support/generated_documents.h"
#include "support/pdf_writer.h"
#include "support/temp_folder.h"
#include "tessil/blake3.h"

using namespace pairwick;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Processor time and minor page faults of this process (threads included) or of its waited-for
// children.
struct Usage {
    double cpu_seconds{0};
    long minor_faults{0};
};

Usage usage_of(int who) {
    rusage usage{};
    getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_minflt};
}

// Wall time, processor time and minor faults of one side of a comparison.
struct Measured {
    double wall{0};
    double cpu{0};
    long faults{0};
};

template <typename F> Measured measure(int who, F run) {
    const Usage before = usage_of(who);
    const auto start = Clock::now();
    run();
    const double wall = bench::seconds_since(start);
    const Usage after = usage_of(who);
    return {wall, after.cpu_seconds - before.cpu_seconds, after.minor_faults - before.minor_faults};
}

// Every page of the document opened once, rendered at 72 dpi (the box is the longer side in
// points) and encoded as JPEG: the work pdftoppm -r 72 -jpeg does.
// What the renders and the analysis produce, digested: equal before and after a change that
// should only make them faster.
void digest_bytes(tessil::Blake3Hasher& hasher, const void* data, size_t size) {
    hasher.update(std::span(static_cast<const std::byte*>(data), size));
}

void digest_row(tessil::Blake3Hasher& hasher, const CatalogueRow& row) {
    hasher.update(fs::path(row.path).filename().string());
    hasher.update(row.resolution);
    digest_bytes(hasher, &row.sharpness, sizeof row.sharpness);
    for (const auto& vector : row.vectors.value_or(std::vector<std::vector<float>>{}))
        digest_bytes(hasher, vector.data(), vector.size() * sizeof(float));
    for (const auto& hash : row.dhashes.value_or(std::vector<std::vector<uint8_t>>{}))
        digest_bytes(hasher, hash.data(), hash.size());
    for (uint64_t value : row.text_fp.value_or(std::vector<uint64_t>{}))
        digest_bytes(hasher, &value, sizeof value);
}

void render_all_pages(const std::string& path, uint64_t& pages, tessil::Blake3Hasher& jpegs) {
    auto lock = lock_pdfium();
    if (lock.is_error())
        bench::fail(lock.error().text());
    auto document = pdfium_load_document_from_file(lock.value(), path);
    if (document.is_error())
        bench::fail(document.error().text());
    pages = document.value().page_count();
    for (uint64_t i = 0; i < pages; ++i) {
        auto page = PdfPage::load(document.value(), i);
        if (page.is_error())
            bench::fail(page.error().text());
        PdfPageSize size = page.value().size();
        auto rendered = page.value().render_pixels(
            static_cast<uint32_t>(std::round(std::max(size.width, size.height))));
        if (rendered.is_error())
            bench::fail(rendered.error().text());
        auto image = rendered.value().view();
        if (image.is_error())
            bench::fail(image.error().text());
        auto jpeg = encode_jpeg(image.value());
        if (jpeg.is_error())
            bench::fail("JPEG encoding failed");
        jpegs.update(jpeg.value());
    }
}

void run_pdftoppm(const std::string& path, const fs::path& out) {
    auto result = testing::run_program(
        {"/usr/bin/pdftoppm", "-r", "72", "-jpeg", path, (out / "p").string()});
    if (result.status != 0)
        bench::fail("pdftoppm failed: " + result.output);
}

// Pages one by one through the page command's path: the file reopened for every page.
double render_items(const std::string& path, uint64_t pages, RenderBox box,
                    tessil::Blake3Hasher& jpegs) {
    auto start = Clock::now();
    for (uint64_t i = 0; i < pages; ++i) {
        auto jpeg = render_discrete_item(path, i, box);
        if (jpeg.is_error())
            bench::fail("render_discrete_item failed");
        jpegs.update(jpeg.value());
    }
    return bench::seconds_since(start);
}

void report_pages(const char* name, const std::string& path, const fs::path& scratch) {
    uint64_t pages = 0;
    tessil::Blake3Hasher jpegs;
    const Measured ours = measure(RUSAGE_SELF, [&] { render_all_pages(path, pages, jpegs); });
    const Measured baseline = measure(RUSAGE_CHILDREN, [&] { run_pdftoppm(path, scratch); });
    std::printf("%-22s %5llu pages  render+JPEG %7.1f pages/s   pdftoppm -r 72 -jpeg %7.1f pages/s"
                "   ratio %.2f (target <= 1.2)\n",
                name, static_cast<unsigned long long>(pages), pages / ours.wall,
                pages / baseline.wall, ours.wall / baseline.wall);
    std::printf("%-22s %5s        wall %.2f s, processor %.2f s, %.0f faults/page   pdftoppm wall "
                "%.2f s, processor %.2f s, %.0f faults/page   processor ratio %.2f\n",
                "", "", ours.wall, ours.cpu, static_cast<double>(ours.faults) / pages,
                baseline.wall, baseline.cpu, static_cast<double>(baseline.faults) / pages,
                ours.cpu / baseline.cpu);
    const double thumbs = render_items(path, pages, RenderBox::Thumbnail, jpegs);
    const double full = render_items(path, pages, RenderBox::FullSize, jpegs);
    std::printf(
        "%-22s %5s        thumbnails (384, reopened) %7.1f pages/s   full size (1200) %7.1f "
        "pages/s\n",
        "", "", pages / thumbs, pages / full);
    std::printf("%-22s %5s        JPEG bytes digest %s\n", "", "",
                jpegs.finalize_hex().substr(0, 16).c_str());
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
            bench::fail("could not fetch gnuplot-doc: " + fetched.output);
    }
    const fs::path model = argc > 2 ? fs::path(argv[2]) : binary / "test-models" / "thumb768.onnx";
    if (!fs::exists(model))
        bench::fail(model.string() + " is missing: run scripts/make-test-models " +
                    model.parent_path().string());
    auto engine = std::make_shared<SiglipEngine>(model, 2, 2, true);

    testing::TempFolder tmp;
    fs::create_directories(tmp / "ppm-manual");
    fs::create_directories(tmp / "ppm-folder");
    fs::create_directories(tmp / "folder");
    double load[1] = {0};
    getloadavg(load, 1);
    std::printf("machine shared with other builds: figures are rough (%u cores, load %.1f)\n",
                std::thread::hardware_concurrency(), load[0]);
    report_pages("gnuplot.pdf", manual.string(), tmp / "ppm-manual");

    // 100 generated PDFs of 1 to 6 text pages; the same pages also as one document for pdftoppm.
    std::vector<std::string> folder;
    testing::PdfSpec all;
    for (unsigned i = 0; i < 100; ++i) {
        const testing::PdfSpec spec = bench::generated_document(i);
        all.pages.insert(all.pages.end(), spec.pages.begin(), spec.pages.end());
        folder.push_back((tmp / "folder" / ("doc" + std::to_string(i) + ".pdf")).string());
        testing::write_pdf(folder.back(), spec);
    }
    testing::write_pdf(tmp / "all.pdf", all);
    report_pages("100 generated (joined)", tmp.file("all.pdf"), tmp / "ppm-folder");

    auto start = Clock::now();
    CatalogueRow row = analyse_document(manual.string(), *engine);
    const double manual_seconds = bench::seconds_since(start);
    std::printf("analysis gnuplot.pdf   %.2f s (%zu pages sampled, %zu fingerprint values)\n",
                manual_seconds, row.vectors ? row.vectors->size() : size_t{0},
                row.text_fp ? row.text_fp->size() : size_t{0});

    std::atomic<bool> cancel{false};
    DocumentJobContext context{&cancel, engine, {}, {}};
    start = Clock::now();
    std::vector<CatalogueRow> rows = document_job_task(folder, context);
    const double folder_seconds = bench::seconds_since(start);
    std::printf("analysis 100 PDFs      %.1f documents/s (%.2f s, %zu rows, parallel job)\n",
                rows.size() / folder_seconds, folder_seconds, rows.size());
    tessil::Blake3Hasher measured;
    digest_row(measured, row);
    for (const CatalogueRow& each : rows)
        digest_row(measured, each);
    std::printf("rows digest            %s (vectors, hashes, sharpness, fingerprints, sizes)\n",
                measured.finalize_hex().substr(0, 16).c_str());
    std::printf("peak resident memory   %lu MiB\n", bench::peak_resident_kib() / 1024);
    return 0;
}
