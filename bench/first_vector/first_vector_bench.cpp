// Time to the first vector of a small first scan: a fresh engine of 1 or 2 sessions, the
// warm-up started on its own thread as the scan driver starts it, and the photo job on one or
// three new photos, against the time one session takes to create. Every round starts from an
// engine without sessions; the model file is in the page cache after the first creation.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bench_photos.h"
#include "image_features/image_decoding.h"
#include "image_features/photo_pipeline.h"
#include "image_features/siglip_embedding.h"
#include "onnx_engine/ort_environment.h"
#include "onnx_engine/siglip_engine.h"

using namespace pairwick;
using Clock = std::chrono::steady_clock;

namespace {

// Must stay above zero, because median() indexes into a vector filled once per round. An odd count
// gives a true middle value.
constexpr int kRounds = 3;

// The clock is steady, so a change of the system time during a round cannot distort the result.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes its own copy to sort, so the caller's order survives. The input must not be empty. With 3
// values it returns index 1, the middle one; with an even count it would return the upper of the
// two middle values.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Splits the cores evenly over the sessions, rounding down but never below one thread: 8 cores and
// 2 sessions give 4 each, while 1 core and 2 sessions would give 0 and is raised to 1. The session
// count must not be zero.
unsigned intra_for(size_t sessions, unsigned cores) {
    return std::max(cores / static_cast<unsigned>(sessions), 1u);
}

double one_session_seconds(const std::filesystem::path& model, unsigned cores) {
    SiglipEngine engine(model, 1, intra_for(1, cores), true);
    // The clock starts after the engine object exists, so the figure covers the checkout, which
    // has to create the session first.
    auto start = Clock::now();
    auto guard = engine.checkout();
    if (guard.is_error()) {
        std::fprintf(stderr, "%s\n", guard.error().text().c_str());
        std::exit(1);
    }
    // The elapsed time is computed before the guard and the engine are destroyed, so teardown is
    // not counted.
    return seconds_since(start);
}

// One session created and one photo embedded on it, on this thread: the least a first vector
// can cost.
double creation_and_one_run_seconds(const std::filesystem::path& model, unsigned cores,
                                    const std::string& photo) {
    // Decoding happens before the clock starts, which keeps file reading and decoding out of this
    // floor.
    auto decoded = decode_image_file_oriented(photo, DecodeSize::Analysis);
    if (decoded.is_error()) {
        std::fprintf(stderr, "%s\n", decoded.error().text().c_str());
        std::exit(1);
    }
    SiglipEngine engine(model, 1, intra_for(1, cores), true);
    auto start = Clock::now();
    auto vector = siglip_embed_image(engine, decoded.value().pixels);
    if (vector.is_error()) {
        std::fprintf(stderr, "%s\n", vector.error().text().c_str());
        std::exit(1);
    }
    return seconds_since(start);
}

// The warm-up started, then a worker's checkout a moment later (the warm-up then holds slot 0):
// the wait of the first photo for a session, without the model run.
double first_checkout_seconds(const std::filesystem::path& model, size_t sessions, unsigned cores) {
    auto engine = std::make_shared<SiglipEngine>(model, sessions, intra_for(sessions, cores), true);
    auto start = Clock::now();
    // The lambda copies the shared pointer, so the thread holds its own share of the engine.
    std::thread warm_up([engine] { warm_up_siglip_pool(engine); });
    // The clock is already running, so these 50 ms are part of the reported wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    double waited = 0;
    {
        // The inner scope returns the session before the join below; otherwise a warm-up that
        // needed this slot could wait on a guard held by the very thread waiting for it.
        auto guard = engine->checkout();
        waited = seconds_since(start);
        if (guard.is_error()) {
            std::fprintf(stderr, "%s\n", guard.error().text().c_str());
            std::exit(1);
        }
    }
    warm_up.join();
    return waited;
}

// Both times are in seconds from one start, taken just before the warm-up thread is launched.
struct FirstScan {
    double first_vector;
    double all_rows;
};

FirstScan first_scan_seconds(const std::filesystem::path& model, size_t sessions, unsigned cores,
                             const std::vector<std::string>& photos) {
    auto engine = std::make_shared<SiglipEngine>(model, sessions, intra_for(sessions, cores), true);
    // Never set to true here, so the job is not cancelled through it.
    std::atomic<bool> cancel{false};
    std::mutex mutex;
    std::optional<double> first_vector;
    auto start = Clock::now();
    std::thread warm_up([engine] { warm_up_siglip_pool(engine); });
    // The context points at locals of this function, so it must not be used after the function
    // returns.
    PhotoJobContext context{.cancel = &cancel,
                            .engine = engine,
                            .timings = std::make_shared<ScanTimings>(),
                            .progress = {},
                            .on_row = [&](const CatalogueRow& row) {
                                // The lock makes the test and the assignment one step should rows
                                // arrive from several threads; later rows with vectors then leave
                                // the first time unchanged.
                                std::lock_guard lock(mutex);
                                if (row.vectors && !first_vector)
                                    first_vector = seconds_since(start);
                            }};
    const std::vector<CatalogueRow> rows = photo_job_task(photos, context);
    // Read before the join, so any warm-up work still running does not lengthen the scan's time.
    const double all_rows = seconds_since(start);
    warm_up.join();
    // A row without a vector would make the timings meaningless, so the benchmark stops instead of
    // printing them.
    for (const CatalogueRow& row : rows)
        if (!row.vectors) {
            std::fprintf(stderr, "%s has no vector\n", row.path.c_str());
            std::exit(1);
        }
    // Falls back to the full time if no callback delivered a row with vectors.
    return FirstScan{first_vector.value_or(all_rows), all_rows};
}

} // namespace

int main() {
    const std::vector<std::string> photos = bench::benchmark_photos(3);
    const std::filesystem::path model = bench::benchmark_model();
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure, in which case 4 cores are assumed.
    const unsigned cores = online > 0 ? static_cast<unsigned>(online) : 4u;
    record_ort_environment();
    std::printf("model %s (%.0f MB), %u cores, median of %d rounds\n", model.filename().c_str(),
                std::filesystem::file_size(model) / 1e6, cores, kRounds);

    (void)one_session_seconds(model, cores); // environment and page cache
    std::vector<double> creations;
    for (int round = 0; round < kRounds; ++round)
        creations.push_back(one_session_seconds(model, cores));
    // The denominator of every "x one creation" ratio below: with a creation of 2.0 s, a wait of
    // 3.0 s prints as 1.50.
    const double creation = median(creations);
    std::printf("one session (%u intra-op threads) created in %.2f s\n", intra_for(1, cores),
                creation);
    std::vector<double> floors;
    for (int round = 0; round < kRounds; ++round)
        floors.push_back(creation_and_one_run_seconds(model, cores, photos.front()));
    std::printf("one session created and one decoded photo embedded: %.2f s\n", median(floors));

    for (size_t sessions : {size_t{1}, size_t{2}}) {
        std::vector<double> waits;
        for (int round = 0; round < kRounds; ++round)
            waits.push_back(first_checkout_seconds(model, sessions, cores));
        std::printf("%zu session(s): first checkout after %.2f s (%.2f x one creation)\n", sessions,
                    median(waits), median(waits) / creation);
    }
    for (size_t count : {size_t{1}, size_t{3}}) {
        // Copies the first photos of the list, which must therefore hold at least 3.
        const std::vector<std::string> scanned(photos.begin(), photos.begin() + count);
        for (size_t sessions : {size_t{1}, size_t{2}}) {
            // The two medians are taken separately, so the printed pair may come from different
            // rounds.
            std::vector<double> first, all;
            for (int round = 0; round < kRounds; ++round) {
                const FirstScan scan = first_scan_seconds(model, sessions, cores, scanned);
                first.push_back(scan.first_vector);
                all.push_back(scan.all_rows);
            }
            std::printf("%zu new photo(s), %zu session(s) of %u threads: first vector after %.2f s "
                        "(%.2f x one creation), all rows after %.2f s\n",
                        count, sessions, intra_for(sessions, cores), median(first),
                        median(first) / creation, median(all));
        }
    }
    std::printf("peak resident: %.0f MB\n", bench::peak_resident_kib() / 1024.0);
    return 0;
}
