// A first scan of N real-ish photos (default 2000) through the scan driver, then an unchanged
// rescan of the same tree against its bare walk. Usage: bench_scan [N] [--thumb]
// (--thumb: the tiny stand-in model instead of the SigLIP-base-shaped one).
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
#include "onnx_engine/siglip_engine.h"
#include "scanner/last_scan.h"
#include "scanner/scan_driver.h"
#include "scanner/walk.h"
#include "support/bench_support.h"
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

ScanRun timed_scan(std::shared_ptr<ScanContext> state, const std::string& root, TimingSink& sink) {
    ScanRequest request;
    request.window = &sink;
    request.context = *state;
    request.path_a = root;
    request.scan_photos = true;
    request.threshold = 0.9;
    const auto start = Clock::now();
    auto result = tessil::block_on(run_scan(std::move(request)));
    ScanRun run{seconds(start, Clock::now()), !result.is_error(), 0};
    if (result.is_error())
        std::fprintf(stderr, "scan failed: %s\n", result.error().text().c_str());
    else
        run.groups = result.value().size();
    return run;
}

} // namespace

int main(int argc, char** argv) {
    const auto [count, thumb] = bench::stage_bench_args(argc, argv, 2000);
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
    const SiglipPoolSize size =
        size_siglip_pool(std::nullopt, std::nullopt, bench::cores_available());
    state->engine = std::make_shared<SiglipEngine>(model, size.sessions, size.intra_threads, true);
    state->scan_cancel = std::make_shared<std::atomic<bool>>(false);
    state->scan_running = std::make_shared<std::atomic<bool>>(false);
    state->last_scan = std::make_shared<tessil::PoisonMutex<std::optional<LastScan>>>();

    std::printf("photos: %zu JPEGs of 4-8 MP; model %s; %zu sessions x %u threads\n", photos.size(),
                model.filename().c_str(), size.sessions, size.intra_threads);
    TimingSink first_sink;
    const ScanRun first = timed_scan(state, tree.string(), first_sink);
    if (!first.ok)
        return 1;
    const auto indexing = first_sink.mark("indexing");
    const auto vectorizing = first_sink.mark("vectorizing");
    const auto clustering = first_sink.mark("clustering");
    std::printf("first scan: %.2f s, %.1f files/s, %zu groups\n", first.total,
                static_cast<double>(photos.size()) / first.total, first.groups);
    std::printf("  walk + reuse:                %.3f s\n", seconds(indexing, vectorizing));
    std::printf("  photo stage + prune + upkeep: %.3f s\n", seconds(vectorizing, clustering));
    std::printf("  exact copies + grouping:     %.3f s\n",
                first.total - seconds(indexing, clustering));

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
    fs::remove_all(work);
    return 0;
}
