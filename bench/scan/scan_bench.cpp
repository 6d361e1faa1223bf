// A first scan of N real-ish photos (default 2000) through the scan driver, then an unchanged
// rescan of the same tree against its bare walk, then a first scan of generated PDFs with a
// fresh engine. Each first scan prints the cores it kept busy (processor time / wall time)
// against the cores the process may use. Usage:
//   bench_scan [N] [--thumb] [--docs D] [--dump FILE] [--online]
// --thumb: the tiny stand-in model instead of the SigLIP-base-shaped one; --docs: how many PDFs
// (default 50, 0 skips them); --dump: every stored row and group of both first scans written
// to FILE, so that two builds can be shown to store the same values; --online: the pool sized
// from the online processors, as the program sizes it, instead of the cores the process may use
// (they differ under `taskset`).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_photos.h"
#include "db/catalogue_db.h"
#include "db/catalogue_statements.h"
#include "onnx_engine/siglip_engine.h"
#include "scanner/last_scan.h"
#include "scanner/scan_driver.h"
#include "scanner/walk.h"
#include "support/bench_support.h"
#include "support/generated_documents.h"
#include "tessil/blake3.h"
#include "tessil/runtime.h"

using namespace pairwick;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Notes when each progress notice of a scan arrived.
class TimingSink final : public EventSink {
  public:
    tessil::ErrorOr<void> emit(std::string_view, const tessil::Json& payload) override {
        std::lock_guard lock(m_mutex);
        const std::string kind = payload.value("messageKind", "");
        if (kind != "processing")
            m_marks.emplace_back(kind, Clock::now());
        return {};
    }
    Clock::time_point mark(const std::string& kind) const {
        std::lock_guard lock(m_mutex);
        for (const auto& [k, at] : m_marks)
            if (k == kind)
                return at;
        return Clock::now();
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, Clock::time_point>> m_marks;
};

double seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

uint64_t peak_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoull(line.substr(6));
    return 0;
}

struct ScanRun {
    double total{0};
    bool ok{false};
    size_t groups{0};
};

ScanRun timed_scan(std::shared_ptr<ScanContext> state, const std::string& root, TimingSink& sink,
                   std::vector<DuplicateGroup>* groups = nullptr, bool documents = false) {
    ScanRequest request;
    request.window = &sink;
    request.context = *state;
    request.path_a = root;
    request.scan_photos = !documents;
    request.scan_docs = documents;
    request.threshold = 0.9;
    const auto start = Clock::now();
    auto result = tessil::block_on(run_scan(std::move(request)));
    ScanRun run{seconds(start, Clock::now()), !result.is_error(), 0};
    if (result.is_error())
        std::fprintf(stderr, "scan failed: %s\n", result.error().text().c_str());
    else
        run.groups = result.value().size();
    if (groups && !result.is_error())
        *groups = result.release_value();
    return run;
}

std::string digest_of(std::span<const std::byte> bytes) {
    return tessil::blake3_hex(bytes).substr(0, 16);
}

// One line per stored value of a row: digests of its vectors and prints, so that a dump is short.
std::string row_text(const CatalogueRow& row) {
    std::string text =
        fmt::format("{} size={} phash={} res={} sharp={:.17g} codec={}", row.path, row.size,
                    row.phash.value_or("-"), row.resolution, row.sharpness, row.codec);
    if (row.vectors)
        for (const auto& vector : *row.vectors)
            text += " v=" + digest_of(std::as_bytes(std::span(vector)));
    if (row.dhashes)
        for (const auto& dhash : *row.dhashes)
            text += " d=" + digest_of(std::as_bytes(std::span(dhash)));
    if (row.text_fp)
        text += " t=" + digest_of(std::as_bytes(std::span(*row.text_fp)));
    return text;
}

// The stored row of every file under `tree` in path order, then the groups in their order.
void dump_scan(std::ofstream& out, CatalogueDb& db, const fs::path& tree,
               const std::vector<DuplicateGroup>& groups) {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(tree))
        if (entry.is_regular_file())
            paths.push_back(entry.path().string());
    std::sort(paths.begin(), paths.end());
    for (const std::string& path : paths) {
        auto row = catalogue_get(db, path);
        out << "row "
            << (row.is_error() || !row.value() ? path + " missing" : row_text(*row.value()))
            << '\n';
    }
    for (const DuplicateGroup& group : groups) {
        out << "group " << group.id << '\n';
        for (const CatalogueRow& row : group.files)
            out << "  " << row_text(row) << '\n';
    }
}

std::shared_ptr<SiglipEngine> fresh_engine(const fs::path& model, const SiglipPoolSize& size) {
    return std::make_shared<SiglipEngine>(model, size.sessions, size.intra_threads, true);
}

void print_busy(const char* what, const bench::CpuStopwatch::Reading& reading, unsigned cores,
                const SiglipPoolSize& size) {
    // The engine's threads, when fewer than the cores, bound what a scan of little else keeps
    // busy.
    const double threads = static_cast<double>(size.sessions) * size.intra_threads;
    std::printf("%s cores busy: %.2f of %u (%.2f of them, %.2f of the engine's %.0f threads; "
                "engine %zu sessions x %u threads), %.2f s, load %s\n",
                what, reading.busy_cores, cores, reading.busy_cores / cores,
                reading.busy_cores / threads, threads, size.sessions, size.intra_threads,
                reading.seconds, bench::load_average().c_str());
}

// D generated PDFs of 1 to 6 text pages, as the documents benchmark makes them.
void write_documents(const fs::path& folder, size_t count) {
    fs::create_directories(folder);
    for (unsigned i = 0; i < count; ++i)
        testing::write_pdf(folder / fmt::format("doc{:03}.pdf", i), bench::generated_document(i));
}

} // namespace

int main(int argc, char** argv) {
    size_t documents = 50;
    std::optional<std::string> dump_path;
    bool online = false;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--docs" && i + 1 < argc)
            documents = std::stoul(argv[++i]);
        else if (arg == "--dump" && i + 1 < argc)
            dump_path = argv[++i];
        else if (arg == "--online")
            online = true;
        else
            rest.push_back(argv[i]);
    }
    const auto [count, thumb] =
        bench::stage_bench_args(static_cast<int>(rest.size()), rest.data(), 2000);
    std::optional<std::ofstream> dump;
    if (dump_path)
        dump.emplace(*dump_path);
    const std::vector<std::string> photos = bench::benchmark_photos(count);
    // A tree of exactly N photos: hard links into the shared photo folder.
    const fs::path work = fs::path(PAIRWICK_BINARY_DIR) / fmt::format("bench-scan-{}", count);
    fs::remove_all(work);
    const fs::path tree = work / "tree";
    fs::create_directories(tree);
    for (size_t i = 0; i < photos.size(); ++i) {
        const fs::path folder = tree / fmt::format("{:02}", i % 50);
        fs::create_directories(folder);
        fs::create_hard_link(photos[i], folder / fs::path(photos[i]).filename());
    }
    const fs::path model = thumb ? bench::thumb_model() : bench::benchmark_model();

    auto state = std::make_shared<ScanContext>();
    auto db = open_catalogue(((work / "data") / kCatalogueFileName).string());
    if (db.is_error()) {
        std::fprintf(stderr, "%s\n", db.error().text().c_str());
        return 1;
    }
    state->db = db.release_value();
    const unsigned cores = bench::cores_available();
    const SiglipPoolSize size =
        size_siglip_pool(std::nullopt, std::nullopt,
                         online ? static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)) : cores);
    state->engine = fresh_engine(model, size);
    state->scan_cancel = std::make_shared<std::atomic<bool>>(false);
    state->scan_running = std::make_shared<std::atomic<bool>>(false);
    state->last_scan = std::make_shared<tessil::PoisonMutex<std::optional<LastScan>>>();

    std::printf("photos: %zu JPEGs of 4-8 MP; model %s; %zu sessions x %u threads\n", photos.size(),
                model.filename().c_str(), size.sessions, size.intra_threads);
    TimingSink first_sink;
    std::vector<DuplicateGroup> first_groups;
    const bench::CpuStopwatch first_clock;
    const ScanRun first = timed_scan(state, tree.string(), first_sink, &first_groups);
    const bench::CpuStopwatch::Reading first_busy = first_clock.read();
    if (!first.ok)
        return 1;
    if (dump)
        dump_scan(*dump, *state->db, tree, first_groups);
    const auto indexing = first_sink.mark("indexing");
    const auto vectorizing = first_sink.mark("vectorizing");
    const auto clustering = first_sink.mark("clustering");
    std::printf("first scan: %.2f s, %.1f files/s, %zu groups\n", first.total,
                static_cast<double>(photos.size()) / first.total, first.groups);
    std::printf("  walk + reuse:                %.3f s\n", seconds(indexing, vectorizing));
    std::printf("  photo stage + prune + upkeep: %.3f s\n", seconds(vectorizing, clustering));
    std::printf("  exact copies + grouping:     %.3f s\n",
                first.total - seconds(indexing, clustering));
    print_busy("photos first scan", first_busy, cores, size);

    double rescan = 1e9, walk = 1e9;
    for (int round = 0; round < 3; ++round) {
        TimingSink sink;
        const ScanRun again = timed_scan(state, tree.string(), sink);
        if (!again.ok || again.groups != first.groups) {
            std::fprintf(stderr, "rescan differs from the first scan\n");
            return 1;
        }
        rescan = std::min(rescan, again.total);
        std::atomic<bool> cancel{false};
        const auto start = Clock::now();
        const RootWalk bare = walk_root(tree.string(), KindFlags{.photos = true}, cancel);
        walk = std::min(walk, seconds(start, Clock::now()));
        if (bare.files.size() != photos.size())
            return 1;
    }
    std::printf("unchanged rescan: %.4f s; bare walk: %.4f s\n", rescan, walk);
    std::printf("peak memory (VmHWM): %.1f MiB\n", static_cast<double>(peak_kib()) / 1024.0);
    std::printf("ratio: %.2f\n", rescan / walk);

    if (documents > 0) {
        const fs::path folder = work / "documents";
        write_documents(folder, documents);
        state->engine = fresh_engine(model, size);
        TimingSink sink;
        std::vector<DuplicateGroup> groups;
        const bench::CpuStopwatch clock;
        const ScanRun run = timed_scan(state, folder.string(), sink, &groups, true);
        const bench::CpuStopwatch::Reading busy = clock.read();
        if (!run.ok)
            return 1;
        std::printf("documents first scan: %zu PDFs in %.2f s, %zu groups\n", documents, run.total,
                    run.groups);
        print_busy("documents first scan", busy, cores, size);
        if (dump)
            dump_scan(*dump, *state->db, folder, groups);
    }
    fs::remove_all(work);
    return 0;
}
