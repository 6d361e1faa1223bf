// Grouping of synthetic photo rows against a plain all-pairs cosine pass over the same vectors.
//
// Rows: 768-d unit vectors around a shared direction (unrelated photos meet at cosines near
// 0.25, as embeddings of one library do), 30 % of them in near-duplicate clusters of 2 to 6
// (cosines 0.88 to 0.99 with small difference-hash distances), the rest singletons. The
// baseline scores every pair with the same position-order dot products and keeps the pairs at
// or above the threshold; the grouping adds the pair test, the graph, the greedy groups and the
// member copies. Prints times, peak memory and the growth exponent; last line `ratio: X` is
// grouping time / baseline time at the largest size.
//
// Before the photo rows, rows without vectors as a scan of other files leaves them: 20,000 and
// 200,000 empty files (size 0, one digest), whose grouping must stay linear in time and memory
// (20,000 under 300 MB), and 200,000 files with distinct digests, which can only pair by
// digest. Usage: bench_grouping [photo row counts...] [--without-photos]

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "clustering/cluster_items.h"
#include "clustering/dot_product.h"

namespace {

using pairwick::CatalogueRow;
using pairwick::kEmbeddingDims;

constexpr double kThreshold = 0.85;

std::vector<float> unit_vector(std::vector<double> v) {
    double norm = 0;
    for (double x : v)
        norm += x * x;
    norm = std::sqrt(norm);
    std::vector<float> out(v.size());
    for (size_t k = 0; k < v.size(); ++k)
        out[k] = static_cast<float>(v[k] / norm);
    return out;
}

std::vector<CatalogueRow> synthetic_rows(size_t count) {
    std::mt19937_64 random(42);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> common(kEmbeddingDims);
    for (auto& x : common)
        x = normal(random);
    double common_norm = 0;
    for (double x : common)
        common_norm += x * x;
    for (auto& x : common)
        x = x / std::sqrt(common_norm) * std::sqrt(double(kEmbeddingDims)) * 0.58;

    // Cluster sizes first, so that every row knows its cluster and rank.
    struct Slot {
        size_t cluster;
        size_t rank;
        double spread;
    };
    std::vector<Slot> slots;
    std::uniform_int_distribution<int> cluster_size(2, 6);
    std::uniform_real_distribution<double> spread(0.05, 0.35);
    size_t cluster = 0;
    while (slots.size() < count) {
        size_t size = random() % 10 < 3 ? static_cast<size_t>(cluster_size(random)) : 1;
        double s = spread(random);
        for (size_t r = 0; r < size && slots.size() < count; ++r)
            slots.push_back({cluster, r, s});
        ++cluster;
    }
    std::vector<CatalogueRow> rows(count);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, count), [&](const auto& range) {
        for (size_t i = range.begin(); i != range.end(); ++i) {
            const Slot& slot = slots[i];
            std::mt19937_64 centre_random(1000003 * slot.cluster + 7);
            std::mt19937_64 own_random(i * 7919 + 13);
            std::normal_distribution<double> gauss(0.0, 1.0);
            std::vector<double> v(kEmbeddingDims);
            for (size_t k = 0; k < kEmbeddingDims; ++k)
                v[k] = common[k] + gauss(centre_random);
            uint64_t centre_hash = centre_random();
            if (slot.rank > 0)
                for (auto& x : v)
                    x += slot.spread * gauss(own_random);
            uint64_t hash = centre_hash;
            for (int flips = static_cast<int>(own_random() % 6); flips > 0 && slot.rank > 0;
                 --flips)
                hash ^= uint64_t{1} << (own_random() % 64);
            CatalogueRow& row = rows[i];
            row.path = fmt::format("/photos/{:03}/IMG_{:07}.jpg", own_random() % 200, i);
            row.size = 1000000 + own_random() % 4000000;
            row.mtime = 1.7e9 + static_cast<double>(i);
            row.phash = fmt::format("{:016x}{:016x}{:016x}{:016x}", own_random(), own_random(),
                                    own_random(), own_random());
            row.resolution = "4032x3024";
            row.sharpness = 100.0 + static_cast<double>(own_random() % 1000);
            row.vectors = std::vector<std::vector<float>>{unit_vector(std::move(v))};
            std::vector<uint8_t> bytes(8);
            for (int b = 0; b < 8; ++b)
                bytes[b] = static_cast<uint8_t>(hash >> (8 * (7 - b)));
            row.dhashes = std::vector<std::vector<uint8_t>>{bytes};
            row.last_scan = 1.7e9;
        }
    });
    std::shuffle(rows.begin(), rows.end(), random);
    return rows;
}

// Files without vectors: `identical` gives empty files (size 0, one digest), otherwise each
// file has its own digest.
std::vector<CatalogueRow> rows_without_vectors(size_t count, bool identical) {
    std::vector<CatalogueRow> rows(count);
    const std::string empty_digest = "b3:" + std::string(64, 'a');
    for (size_t i = 0; i < count; ++i) {
        CatalogueRow& row = rows[i];
        row.path = fmt::format("/files/{:03}/file_{:07}.dat", i % 200, i);
        row.size = identical ? 0 : 1000 + i % 5000;
        row.mtime = 1.7e9 + static_cast<double>(i);
        row.phash = identical ? empty_digest : fmt::format("{:064x}", i * 0x9e3779b97f4a7c15ull);
        row.resolution = "-";
        row.last_scan = 1.7e9;
    }
    return rows;
}

struct CosinePair {
    uint64_t first;
    uint64_t second;
    float score;
};

// Every pair's cosine, blocked like the grouping's search, keeping the pairs at the threshold.
std::vector<CosinePair> all_pairs_cosine(const std::vector<CatalogueRow>& rows) {
    using namespace pairwick;
    const size_t m = rows.size();
    std::vector<const float*> vectors(m);
    for (size_t i = 0; i < m; ++i)
        vectors[i] = (*rows[i].vectors)[0].data();
    const size_t block_count = (m + kDotBlockRows - 1) / kDotBlockRows;
    constexpr size_t kChunk = 256;
    std::vector<std::vector<CosinePair>> found(block_count);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, block_count, 1), [&](const auto& range) {
        std::vector<float> packed(kPackedBlockFloats);
        std::vector<float> scores(kChunk * kDotBlockRows);
        for (size_t block = range.begin(); block != range.end(); ++block) {
            size_t first = block * kDotBlockRows;
            size_t end = std::min(m, first + kDotBlockRows);
            pack_dot_block(vectors.data() + first, end - first, packed.data());
            std::array<std::vector<CosinePair>, kDotBlockRows> lists;
            for (size_t chunk = first + 1; chunk < m; chunk += kChunk) {
                size_t chunk_end = std::min(m, chunk + kChunk);
                dot_block(packed.data(), vectors.data() + chunk, chunk_end - chunk, scores.data());
                for (size_t k = first; k < end; ++k)
                    for (size_t l = std::max(chunk, k + 1); l < chunk_end; ++l) {
                        float s = scores[(l - chunk) * kDotBlockRows + (k - first)];
                        if (s >= static_cast<float>(kThreshold))
                            lists[k - first].push_back({k, l, s});
                    }
            }
            for (auto& list : lists)
                found[block].insert(found[block].end(), list.begin(), list.end());
        }
    });
    std::vector<CosinePair> pairs;
    for (auto& list : found)
        pairs.insert(pairs.end(), list.begin(), list.end());
    return pairs;
}

// Resets the peak resident size so that each phase reports its own.
void reset_peak_memory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

long peak_memory_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

template <typename F> double seconds_of(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void measure_rows_without_vectors(const char* label, size_t n, bool identical) {
    auto rows =
        std::make_shared<const std::vector<CatalogueRow>>(rows_without_vectors(n, identical));
    reset_peak_memory();
    const long rows_kib = peak_memory_kib();
    std::vector<pairwick::DuplicateGroup> groups;
    const double time =
        seconds_of([&] { groups = pairwick::cluster_items(rows, {"/files"}, {}, kThreshold); });
    const long peak = peak_memory_kib();
    size_t grouped = 0;
    for (const auto& group : groups)
        grouped += group.files.size();
    fmt::print("{} {:>6}: grouping {:8.3f} s, peak {:7.1f} MiB, {:7.1f} MiB over the rows alone "
               "({} groups, {} files)\n",
               label, n, time, peak / 1024.0, (peak - rows_kib) / 1024.0, groups.size(), grouped);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<size_t> sizes;
    bool photos = true;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--without-photos")
            photos = false;
        else
            sizes.push_back(std::stoul(argv[i]));
    }
    if (sizes.empty())
        sizes = {5000, 20000, 50000};
    fmt::print("threshold {}, {} hardware threads\n", kThreshold,
               std::thread::hardware_concurrency());
    measure_rows_without_vectors("identical empty files", 20000, true);
    measure_rows_without_vectors("identical empty files", 200000, true);
    measure_rows_without_vectors("distinct files without vectors", 200000, false);
    if (!photos)
        return 0;

    std::vector<double> ours;
    std::vector<double> baseline;
    fmt::print("768-d photo rows\n");
    for (size_t n : sizes) {
        auto rows = std::make_shared<const std::vector<CatalogueRow>>(synthetic_rows(n));
        reset_peak_memory();
        long rows_kib = peak_memory_kib();

        std::vector<pairwick::DuplicateGroup> groups;
        double grouping_time = 1e300;
        long grouping_peak = 0;
        std::vector<CosinePair> pairs;
        double baseline_time = 1e300;
        long baseline_peak = 0;
        // Alternate the two, best of two runs each, so that neither gets a warmer machine.
        for (int run = 0; run < 2; ++run) {
            groups.clear();
            pairs.clear();
            reset_peak_memory();
            grouping_time =
                std::min(grouping_time, seconds_of([&] {
                             groups = pairwick::cluster_items(rows, {"/photos"}, {}, kThreshold);
                         }));
            grouping_peak = std::max(grouping_peak, peak_memory_kib());
            pairs.clear();
            reset_peak_memory();
            baseline_time =
                std::min(baseline_time, seconds_of([&] { pairs = all_pairs_cosine(*rows); }));
            baseline_peak = std::max(baseline_peak, peak_memory_kib());
        }
        size_t grouped = 0;
        for (const auto& group : groups)
            grouped += group.files.size();
        fmt::print("rows {:>6}: grouping {:8.3f} s, peak {:7.1f} MiB ({} groups, {} files) | "
                   "all-pairs cosine {:8.3f} s, peak {:7.1f} MiB ({} pairs >= {}) | rows alone "
                   "{:7.1f} MiB | ratio {:.3f}\n",
                   n, grouping_time, grouping_peak / 1024.0, groups.size(), grouped, baseline_time,
                   baseline_peak / 1024.0, pairs.size(), kThreshold, rows_kib / 1024.0,
                   grouping_time / baseline_time);
        std::fflush(stdout);
        ours.push_back(grouping_time);
        baseline.push_back(baseline_time);
    }
    if (sizes.size() >= 2) {
        double span = std::log(double(sizes.back()) / double(sizes.front()));
        fmt::print("growth exponent {} -> {} rows: grouping {:.2f}, all-pairs cosine {:.2f}\n",
                   sizes.front(), sizes.back(), std::log(ours.back() / ours.front()) / span,
                   std::log(baseline.back() / baseline.front()) / span);
    }
    fmt::print("ratio: {:.3f}\n", ours.back() / baseline.back());
    return 0;
}
