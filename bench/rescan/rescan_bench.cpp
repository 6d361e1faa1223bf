// An unchanged rescan of 20,000 and of 200,000 catalogued files (walk, lookup, reuse), against
// the bare walk plus a bare sequential read of the same rows (every column in path order, the
// vectors decoded), timed in alternating rounds of one run; then an unchanged rescan of 200,000
// photos without vectors (files that are no pictures, tried within the hour) from the walk to the
// grouping, with the grouping's share. Usage: bench_rescan [files of the first cases] [files
// without vectors] [files of the large case]
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "bench_tree.h"
#include "clustering/cluster_items.h"
#include "db/catalogue_codec.h"
#include "db/catalogue_statements.h"
#include "files/digests.h"
#include "scanner/exact_copies.h"
#include "scanner/row_reuse.h"
#include "scanner/scan_driver.h"
#include "scanner/walk.h"
#include "support/bench_support.h"

using namespace pairwick;
using namespace pairwick::bench;

namespace {

struct RescanFigures {
    size_t files{0};
    size_t reused{0};
    double rescan_seconds{0};
    double walk_seconds{0};
    double read_seconds{0};
    double ratio() const { return rescan_seconds / (walk_seconds + read_seconds); }
};

// Every row in path order with every column read and the vectors and hashes decoded, on the
// reader in one statement: what reading the catalogue costs at the least. Returns the rows read.
size_t bare_row_read(CatalogueDb& db) {
    auto reader = db.reader->lock();
    auto statement = reader->prepare(
        "SELECT path, size, mtime, phash, resolution, duration, codec, sharpness, fps, vector, "
        "dhash, last_scan, text_fp FROM metadata ORDER BY path");
    if (statement.is_error())
        return 0;
    SqliteStatement& select = statement.value();
    size_t count = 0;
    while (true) {
        auto more = select.step();
        if (more.is_error() || !more.value())
            break;
        CatalogueRow row;
        row.path = select.column_text(0);
        row.size = uint64_t(select.column_int64(1));
        row.mtime = select.column_double(2);
        if (select.column_type(3) == SQLITE_TEXT)
            row.phash = std::string(select.column_text(3));
        row.resolution = select.column_text(4);
        row.duration = select.column_double(5);
        row.codec = select.column_text(6);
        row.sharpness = select.column_double(7);
        row.fps = select.column_double(8);
        if (select.column_type(9) == SQLITE_TEXT)
            row.vectors = decode_vectors(select.column_text(9));
        if (select.column_type(10) == SQLITE_TEXT)
            row.dhashes = decode_dhashes(select.column_text(10));
        row.last_scan = select.column_double(11);
        if (select.column_type(12) == SQLITE_BLOB)
            row.text_fp = decode_text_fp(select.column_blob(12));
        ++count;
    }
    return count;
}

// The median of each of several bodies timed in alternating rounds, so that a change of load
// falls on all of them alike.
template <size_t N>
std::array<double, N> alternating_medians(int rounds,
                                          std::array<std::function<void()>, N> const& bodies) {
    std::array<std::vector<double>, N> times;
    for (int round = 0; round < rounds; ++round)
        for (size_t k = 0; k < N; ++k)
            times[k].push_back(seconds_of(bodies[k]));
    std::array<double, N> medians{};
    for (size_t k = 0; k < N; ++k) {
        std::sort(times[k].begin(), times[k].end());
        medians[k] = times[k][times[k].size() / 2];
    }
    return medians;
}

// The walked file as a scan that has just seen it catalogues it, without what it found inside.
CatalogueRow row_of_file(std::string const& path) {
    auto const facts = file_size_and_mtime(path);
    CatalogueRow row;
    row.path = path;
    row.size = facts.size;
    row.mtime = facts.mtime;
    row.last_scan = now_unix_seconds();
    return row;
}

// A catalogue in `folder` holding `rows`; null, with the error printed, when that fails.
std::shared_ptr<CatalogueDb> catalogue_of(BenchTree const& folder,
                                          std::vector<CatalogueRow> const& rows) {
    auto db = open_catalogue(folder.root() + "/vectors.db");
    if (db.is_error()) {
        std::fprintf(stderr, "%s\n", db.error().text().c_str());
        return nullptr;
    }
    if (auto result = catalogue_upsert_batch(*db.value(), rows); result.is_error()) {
        std::fprintf(stderr, "%s\n", result.error().text().c_str());
        return nullptr;
    }
    return db.release_value();
}

// Catalogues every file of the tree as a finished scan leaves it (visual files with one
// 768-float vector, the others with their full digest), then times unchanged rescans.
RescanFigures measure(BenchTree const& tree) {
    RescanFigures figures;
    std::atomic<bool> cancel{false};
    auto const walked = walk_root(tree.root(), KindFlags::all(), cancel).files;
    std::vector<CatalogueRow> rows;
    for (auto const& path : walked) {
        CatalogueRow row = row_of_file(path);
        row.resolution = "-";
        row.phash = "b3:" + std::string(64, '0');
        auto const kind = file_kind_of_extension(path.substr(path.rfind('.') + 1));
        if (kind == FileKind::Photo || kind == FileKind::Video || path.ends_with(".pdf")) {
            std::vector<float> vector(768);
            for (size_t i = 0; i < vector.size(); ++i)
                vector[i] = float((i * 2654435761u + rows.size()) % 2001) / 1000.0f - 1.0f;
            row.vectors = std::vector<std::vector<float>>{std::move(vector)};
            row.resolution = "640x480";
        }
        rows.push_back(std::move(row));
    }
    BenchTree const data_folder(0);
    auto const db = catalogue_of(data_folder, rows);
    if (db == nullptr)
        return figures;
    figures.files = walked.size();
    size_t read = 0;
    auto const medians = alternating_medians<3>(
        5, {[&] {
                auto const walk = walk_root(tree.root(), KindFlags::all(), cancel);
                auto lists = build_stage_lists(*db, walk.files, walk.facts, cancel);
                figures.reused = lists.is_error() ? 0 : lists.value().reused_rows.size();
            },
            [&] { (void)walk_root(tree.root(), KindFlags::all(), cancel); },
            [&] { read = bare_row_read(*db); }});
    figures.rescan_seconds = medians[0];
    figures.walk_seconds = medians[1];
    figures.read_seconds = medians[2];
    if (read != figures.files)
        figures.reused = 0;
    return figures;
}

struct FullRescanFigures {
    size_t files{0};
    size_t reused{0};
    size_t groups{0};
    double walk_and_reuse{0};
    double prune{0};
    double exact_copies{0};
    double grouping{0};
    double total{0};
};

// `count` small .jpg files of distinct content in folders of 1000, catalogued as a scan leaves
// files it could not decode (digest, "Unknown" resolution, no vectors, tried just now); the
// rescan runs what the scan driver runs when nothing needs analysing: walk, lookup and reuse,
// prune, exact-copy check and grouping. Figures of the median of three rescans by total.
FullRescanFigures measure_without_vectors(size_t count) {
    FullRescanFigures figures;
    BenchTree const tree(0);
    for (size_t i = 0; i < count; ++i) {
        std::string const folder = tree.root() + "/d" + std::to_string(i / 1000);
        if (i % 1000 == 0)
            std::filesystem::create_directories(folder);
        std::string const path = folder + "/photo_" + std::to_string(i) + ".jpg";
        std::string const content = "not a picture " + std::to_string(i) + "\n";
        int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, content.data(), content.size()) < 0) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return figures;
        }
        ::close(fd);
    }
    std::atomic<bool> cancel{false};
    std::vector<CatalogueRow> rows;
    for (auto const& path : walk_root(tree.root(), KindFlags::all(), cancel).files) {
        CatalogueRow row = row_of_file(path);
        row.phash = content_hash(path).value_or("");
        row.resolution = "Unknown";
        row.codec = "Unknown";
        rows.push_back(std::move(row));
    }
    BenchTree const data_folder(0);
    auto const db = catalogue_of(data_folder, rows);
    if (db == nullptr)
        return figures;
    figures.files = rows.size();
    rows.clear();

    std::vector<FullRescanFigures> runs;
    for (int run = 0; run < 3; ++run) {
        FullRescanFigures timed = figures;
        RootWalk walk;
        ScanStageLists lists;
        timed.walk_and_reuse = seconds_of([&] {
            walk = walk_root(tree.root(), KindFlags::all(), cancel);
            auto listed = build_stage_lists(*db, walk.files, walk.facts, cancel);
            if (!listed.is_error())
                lists = listed.release_value();
        });
        timed.reused = lists.reused_rows.size();
        PruneInput const prune{tree.root(), std::nullopt, {}, {}, {tree.root()}, KindFlags::all()};
        timed.prune = seconds_of([&] {
            (void)prune_vanished_rows(*db, prune, walk.files, walk.unreadable_folders, cancel);
        });
        std::vector<CatalogueRow> confirmed;
        timed.exact_copies = seconds_of(
            [&] { confirmed = confirm_exact_copies(std::move(lists.reused_rows), cancel).rows; });
        auto const shared = std::make_shared<const std::vector<CatalogueRow>>(std::move(confirmed));
        timed.grouping = seconds_of(
            [&] { timed.groups = cluster_items(shared, {tree.root()}, {}, 0.9).size(); });
        timed.total = timed.walk_and_reuse + timed.prune + timed.exact_copies + timed.grouping;
        runs.push_back(timed);
    }
    std::sort(runs.begin(), runs.end(),
              [](auto const& x, auto const& y) { return x.total < y.total; });
    return runs[runs.size() / 2];
}

void print(char const* label, RescanFigures const& figures) {
    double const files = double(figures.files);
    std::printf("%s: %zu files, %zu reused; rescan %.1f ms (%.2f us/file), bare walk %.1f ms (%.2f "
                "us/file), bare row read %.1f ms (%.2f us/file); rescan / walk %.2f, ratio %.2f\n",
                label, figures.files, figures.reused, figures.rescan_seconds * 1e3,
                figures.rescan_seconds * 1e6 / files, figures.walk_seconds * 1e3,
                figures.walk_seconds * 1e6 / files, figures.read_seconds * 1e3,
                figures.read_seconds * 1e6 / files, figures.rescan_seconds / figures.walk_seconds,
                figures.ratio());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    size_t const file_count = argc > 1 ? std::stoul(argv[1]) : 20000;
    size_t const without_vectors_count = argc > 2 ? std::stoul(argv[2]) : 200000;
    size_t const large_count = argc > 3 ? std::stoul(argv[3]) : 200000;
    std::printf("load average: %s\n", load_average().c_str());
    // Without vectors to decode: the cost of the lookups and the reuse test alone.
    auto const plain = measure(BenchTree(file_count, {"txt", "mp3", "dat", "docx", "zip"}));
    print("other files (no vectors)", plain);
    // Mixed library: 60 % of the rows carry a 768-float vector that each lookup decodes.
    auto const mixed = measure(BenchTree(file_count));
    print("mixed library (768-float vectors)", mixed);
    std::printf("ratio: %.2f\n", mixed.ratio());
    std::fflush(stdout);
    RescanFigures large;
    if (large_count > 0) {
        large = measure(BenchTree(large_count));
        print("large mixed library (768-float vectors)", large);
        std::printf("ratio (%zu files): %.2f\n", large.files, large.ratio());
        std::printf("load average: %s\n", load_average().c_str());
    }
    auto const full = measure_without_vectors(without_vectors_count);
    std::printf("unchanged rescan of %zu files without vectors: %zu reused, %zu groups; total %.2f "
                "s = walk and reuse %.2f s + prune %.2f s + exact copies %.2f s + grouping %.2f "
                "s (grouping %.1f %% of the total)\n",
                full.files, full.reused, full.groups, full.total, full.walk_and_reuse, full.prune,
                full.exact_copies, full.grouping, 100.0 * full.grouping / full.total);
    return mixed.reused == mixed.files && plain.reused == plain.files &&
                   large.reused == large.files && full.reused == full.files &&
                   full.files == without_vectors_count
               ? 0
               : 1;
}
