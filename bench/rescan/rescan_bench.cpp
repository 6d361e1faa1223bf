// An unchanged rescan of 20,000 catalogued files (walk, lookup, reuse), against the bare walk.
#include <atomic>
#include <cstdio>

#include "bench_tree.h"
#include "db/catalogue_statements.h"
#include "scanner/row_reuse.h"
#include "scanner/walk.h"

using namespace pairwick;
using namespace pairwick::bench;

namespace {

struct RescanFigures {
    size_t files{0};
    size_t reused{0};
    double rescan_seconds{0};
    double walk_seconds{0};
};

// Catalogues every file of the tree as a finished scan leaves it (visual files with one
// 768-float vector, the others with their full digest), then times unchanged rescans.
RescanFigures measure(BenchTree const& tree) {
    RescanFigures figures;
    std::atomic<bool> cancel{false};
    BenchTree const data_folder(0);
    auto db_or = open_catalogue(data_folder.root() + "/vectors.db");
    if (db_or.is_error()) {
        std::fprintf(stderr, "%s\n", db_or.error().text().c_str());
        return figures;
    }
    auto db = db_or.release_value();
    auto const walked = walk_root(tree.root(), KindFlags::all(), cancel).files;
    std::vector<CatalogueRow> rows;
    for (auto const& path : walked) {
        auto const facts = file_size_and_mtime(path);
        CatalogueRow row;
        row.path = path;
        row.size = facts.size;
        row.mtime = facts.mtime;
        row.resolution = "-";
        row.phash = "b3:" + std::string(64, '0');
        row.last_scan = now_unix_seconds();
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
    if (auto result = catalogue_upsert_batch(*db, rows); result.is_error()) {
        std::fprintf(stderr, "%s\n", result.error().text().c_str());
        return figures;
    }
    figures.files = walked.size();
    figures.rescan_seconds = median_seconds(5, [&] {
        auto files = walk_root(tree.root(), KindFlags::all(), cancel).files;
        auto lists = build_stage_lists(*db, files, cancel);
        figures.reused = lists.is_error() ? 0 : lists.value().reused_rows.size();
    });
    figures.walk_seconds =
        median_seconds(5, [&] { (void)walk_root(tree.root(), KindFlags::all(), cancel); });
    return figures;
}

void print(char const* label, RescanFigures const& figures) {
    std::printf("%s: %zu files, %zu reused; rescan %.1f ms (%.2f us/file), bare walk %.1f ms (%.2f "
                "us/file), ratio %.2f\n",
                label, figures.files, figures.reused, figures.rescan_seconds * 1e3,
                figures.rescan_seconds * 1e6 / double(figures.files), figures.walk_seconds * 1e3,
                figures.walk_seconds * 1e6 / double(figures.files),
                figures.rescan_seconds / figures.walk_seconds);
}

} // namespace

int main(int argc, char** argv) {
    size_t const file_count = argc > 1 ? std::stoul(argv[1]) : 20000;
    // Without vectors to decode: the cost of the lookups and the reuse test alone.
    auto const plain = measure(BenchTree(file_count, {"txt", "mp3", "dat", "docx", "zip"}));
    print("other files (no vectors)", plain);
    // Mixed library: 60 % of the rows carry a 768-float vector that each lookup decodes.
    auto const mixed = measure(BenchTree(file_count));
    print("mixed library (768-float vectors)", mixed);
    std::printf("ratio: %.2f\n", mixed.rescan_seconds / mixed.walk_seconds);
    return mixed.reused == mixed.files && plain.reused == plain.files ? 0 : 1;
}
