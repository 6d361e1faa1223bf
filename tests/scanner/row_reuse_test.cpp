/*
 * Checks which catalogue rows may stand in for analysing a file again, and how a walk is split
 * into such rows and lists of work for the scan stages. The first test feeds hand-made rows to the
 * reuse rule with a fixed clock. The second takes a dozen files through splitting, fingerprint
 * jobs and writing back; the fingerprint list holds positions in the reused rows, so those rows
 * must keep their order in between. The last compares the pass with single lookups over a large
 * generated tree, list by list and then by the groups they give.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include "clustering/cluster_items.h"
#include "db/catalogue_statements.h"
#include "files/file_kind.h"
#include "files/path_text.h"
#include "onnx_engine/siglip_inference.h"
#include "scanner/row_reuse.h"
#include "scanner_fixture.h"

using namespace pairwick;
using namespace pairwick::testing;

namespace {

// A fixed time makes the ages in the table exact and independent of the clock.
constexpr double kNow = 1800000000.0;
std::string const kDigest(64, 'e');

// Size 42 and the default mtime of 1000 match the facts the rule is given below, so a row counts
// as an unchanged file unless a case alters it. Only the presence of vectors matters here, so one
// number is enough.
CatalogueRow row_of(std::string resolution, bool vectors, std::optional<std::string> phash,
                    double age_seconds, double mtime = 1000.0) {
    CatalogueRow row;
    row.path = "/r/x";
    row.size = 42;
    row.mtime = mtime;
    row.resolution = std::move(resolution);
    if (vectors)
        row.vectors = std::vector<std::vector<float>>{{1.0f}};
    row.phash = std::move(phash);
    row.last_scan = kNow - age_seconds;
    return row;
}

// What the walk would have read of each file.
std::vector<FileSizeAndMtime> facts_of(std::vector<std::string> const& walked) {
    // Entry i belongs to walked[i]; the two vectors are handed over side by side and must keep the
    // same order.
    std::vector<FileSizeAndMtime> facts;
    for (auto const& path : walked)
        facts.push_back(file_size_and_mtime(path));
    return facts;
}

} // namespace

TEST(RowReuse, reuse_rule_by_kind_age_and_digest) {
    struct Case {
        char const* what;
        CatalogueRow row;
        char const* extension;
        bool reused;
    };
    // An mtime may differ by less than 0.01 s either way: 0.005 passes, 0.0100001 does not. A
    // failed resolution is kept for a while, still at 1800 s but no longer at 3600 s. A real
    // resolution without vectors is refused even after 10 s. For files marked "-" the digest
    // decides: text needs the "b3:" prefix, while audio passes with "b3:", "afp:" or none, and
    // vectors are enough for the epub.
    Case const cases[] = {
        {"photo with vectors", row_of("10x10", true, kDigest, 1e6), "jpg", true},
        {"mtime off by 0.005", row_of("10x10", true, kDigest, 1e6, 1000.005), "jpg", true},
        {"mtime off by 0.01", row_of("10x10", true, kDigest, 1e6, 1000.0100001), "jpg", false},
        {"mtime earlier by 0.01", row_of("10x10", true, kDigest, 1e6, 999.9899999), "jpg", false},
        {"size differs",
         [] {
             // row_of has no parameter for the size, so a lambda called on the spot changes it.
             auto r = row_of("10x10", true, kDigest, 1e6);
             r.size = 43;
             return r;
         }(),
         "jpg", false},
        {"0x0 half an hour ago", row_of("0x0", false, kDigest, 1800), "jpg", true},
        {"0x0 two hours ago", row_of("0x0", false, kDigest, 7200), "jpg", false},
        {"Unknown video an hour ago", row_of("Unknown", false, kDigest, 3600), "mp4", false},
        {"Unknown video recently", row_of("Unknown", false, std::nullopt, 10), "mp4", true},
        {"real resolution no vectors", row_of("1920x1080", false, kDigest, 10), "mov", false},
        {"empty resolution pdf", row_of("", false, kDigest, 10), "pdf", true},
        {"mp3 with b3", row_of("-", false, "b3:" + kDigest, 1e6), "mp3", true},
        {"mp3 with afp", row_of("-", false, "afp:00ff", 1e6), "mp3", true},
        {"mp3 with bare digest", row_of("-", false, kDigest, 1e6), "mp3", true},
        {"text with bare digest", row_of("-", false, kDigest, 1e6), "txt", false},
        {"text with b3", row_of("-", false, "b3:" + kDigest, 1e6), "txt", true},
        {"epub with vectors", row_of("-", true, kDigest, 1e6), "epub", true},
        {"no extension", row_of("-", false, "b3:" + kDigest, 1e6), "", true},
        {"failed digest recently", row_of("-", false, std::string(), 60), "txt", true},
        // A failed digest is kept, however long ago it failed.
        {"failed digest two hours ago", row_of("-", false, std::string(), 7200), "txt", true},
        {"failed audio digest two hours ago", row_of("-", false, std::string(), 7200), "mp3", true},
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_row_reusable(c.row, {42, 1000.0}, c.extension, kNow), c.reused) << c.what;
}

TEST(RowReuse, walked_files_split_into_reused_rows_and_stage_lists) {
    TempFolder folder;
    auto db = open_catalogue(folder.file("vectors.db")).release_value();
    std::vector<std::string> walked;
    std::vector<CatalogueRow> rows;
    // Writes a file and, if catalogued, a row that agrees with it. The order of the calls is the
    // walk order, and the expected lists below depend on it.
    auto add = [&](std::string const& name, bool catalogued, bool with_vectors,
                   bool with_fp = false) {
        std::string const path = folder.file(name);
        write_file(path, name);
        walked.push_back(path);
        if (!catalogued)
            return;
        // Read back after writing, so the row holds the size and mtime that the pass will find on
        // disk.
        auto const facts = file_size_and_mtime(path);
        CatalogueRow row;
        row.path = path;
        row.size = facts.size;
        row.mtime = facts.mtime;
        row.resolution = with_vectors ? "1x1" : "-";
        row.phash = "b3:" + kDigest;
        // More than a day old, so a row is reused for its vectors or digest and not because it is
        // recent.
        row.last_scan = now_unix_seconds() - 1e5;
        if (with_vectors)
            row.vectors = std::vector<std::vector<float>>{{0.5f}};
        if (with_fp)
            row.text_fp = std::vector<uint64_t>{1};
        rows.push_back(row);
    };
    add("a.jpg", true, true);
    // The extension is in capitals and must still lead to the photos.
    add("b.PNG", false, false);
    add("c.pdf", true, true);
    add("d.pdf", true, true, true);
    add("e.cbz", true, true);
    add("f.mkv", false, false);
    add("g.cbz", false, false);
    add("h.epub", false, false);
    add(".profile", false, false);
    add("README", false, false);
    add("i.txt", true, false);
    // The quote, percent sign and underscore have a meaning in SQL text or LIKE patterns, so a
    // lookup that pasted the path into its query would go wrong here.
    add("j's 100%_.pdf", true, true);
    ASSERT_FALSE(catalogue_upsert_batch(*db, rows).is_error());

    std::atomic<bool> cancel{false};
    auto lists = build_stage_lists(*db, walked, facts_of(walked), cancel);
    ASSERT_FALSE(lists.is_error()) << lists.error().text();
    std::vector<std::string> reused;
    // Cuts off the folder and the slash after it, leaving the bare name.
    for (auto const& row : lists.value().reused_rows)
        reused.push_back(row.path.substr(folder.path().string().size() + 1));
    EXPECT_EQ(reused, (std::vector<std::string>{"a.jpg", "c.pdf", "d.pdf", "e.cbz", "i.txt",
                                                "j's 100%_.pdf"}));
    // The reused rows are a.jpg 0, c.pdf 1, d.pdf 2, e.cbz 3, i.txt 4 and the quoted PDF 5. Of the
    // PDFs only d.pdf has a fingerprint already, and a CBZ is not asked for one, which leaves 1
    // and 5.
    EXPECT_EQ(lists.value().text_fingerprint_indices, (std::vector<size_t>{1, 5}));
    auto jobs = prepare_text_fingerprint_jobs(lists.value().text_fingerprint_indices,
                                              lists.value().reused_rows);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[1].path, folder.file("j's 100%_.pdf"));
    EXPECT_EQ(lists.value().photos, std::vector<std::string>{folder.file("b.PNG")});
    EXPECT_EQ(lists.value().videos, std::vector<std::string>{folder.file("f.mkv")});
    EXPECT_EQ(lists.value().documents, std::vector<std::string>{folder.file("g.cbz")});
    EXPECT_EQ(lists.value().others,
              (std::vector<std::string>{folder.file("h.epub"), folder.file(".profile"),
                                        folder.file("README")}));
    // The parts must add up: 6 rows from the cache and 1 + 1 + 1 + 3 files to process make the 12
    // walked.
    EXPECT_EQ(
        index_summary_line(walked.size(), lists.value(), 1.234),
        "[scan] index+cache: 12 файлов всего · 6 из кэша · к обработке 1ф/1в/1док/3др · 1.23s");

    // Fingerprints land in the reused rows and are written back with the old last_scan.
    double const old_last_scan = lists.value().reused_rows[1].last_scan;
    // Each pair is a position in the reused rows and its fingerprint. The empty one for row 5 is a
    // result too: the field becomes an empty vector and is no longer unset.
    apply_text_fingerprints(*db, lists.value(), {{1, {3, 4}}, {5, {}}});
    // Read from the database again, to see what was stored and not only what changed in memory.
    auto stored = catalogue_get(*db, folder.file("c.pdf")).release_value();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->text_fp, (std::vector<uint64_t>{3, 4}));
    EXPECT_EQ(stored->last_scan, old_last_scan);
    EXPECT_EQ(lists.value().reused_rows[5].text_fp, std::vector<uint64_t>{});

    auto existing = existing_paths_from_list(walked);
    EXPECT_EQ(existing.size(), walked.size());

    cancel = true;
    // Cancelled beforehand, the pass returns an error and no partly filled lists.
    auto cancelled = build_stage_lists(*db, walked, facts_of(walked), cancel);
    ASSERT_TRUE(cancelled.is_error());
    EXPECT_EQ(cancelled.error().text(), "SCAN_CANCELLED");
}

namespace {

// The pass done the plain way: every walked file in walk order, looked up on its own.
ScanStageLists reference_stage_lists(CatalogueDb& db, std::vector<std::string> const& walked,
                                     double now) {
    ScanStageLists lists;
    for (auto const& path : walked) {
        // A path that is not valid UTF-8 appears in no list at all.
        if (!is_valid_utf8(path))
            continue;
        std::string const extension = lower_extension_of(path).value_or("");
        auto row = catalogue_get(db, path);
        // A failed lookup counts as a missing row, so the file is sent to a stage.
        if (!row.is_error() && row.value() &&
            is_row_reusable(*row.value(), file_size_and_mtime(path), extension, now)) {
            // Taken before the row is added, so the size is the position the row is about to get.
            if (extension == "pdf" && !row.value()->text_fp)
                lists.text_fingerprint_indices.push_back(lists.reused_rows.size());
            lists.reused_rows.push_back(*row.value());
            continue;
        }
        FileKind const kind = file_kind_of_extension(extension);
        // The kind is asked first and the extension only for what is neither photo nor video; an
        // epub or a file without an extension ends up in others.
        auto& list = kind == FileKind::Photo                    ? lists.photos
                     : kind == FileKind::Video                  ? lists.videos
                     : extension == "pdf" || extension == "cbz" ? lists.documents
                                                                : lists.others;
        list.push_back(path);
    }
    return lists;
}

} // namespace

// A walk of two roots in an order that is not the catalogue's, over a catalogue that also holds
// rows of vanished files and of a root not scanned, gives the lists and rows that looking every
// file up on its own gives, and so the same groups.
TEST(RowReuse, ordered_reading_gives_the_lists_of_single_lookups) {
    TempFolder folder;
    auto db = open_catalogue(folder.file("vectors.db")).release_value();
    std::vector<std::string> walked;
    std::vector<CatalogueRow> rows;
    char const* const extensions[] = {"jpg", "pdf", "txt", "mp4", "png"};
    // Counts down, so the walk meets root1 before root0, against the sorted order.
    for (int root = 1; root >= 0; --root) {
        for (size_t i = 0; i < 700; ++i) {
            // Seven folders, five extensions and names that begin with either a Latin or a
            // Cyrillic letter mix the order within a root as well.
            std::string const path = folder.file(fmt::format(
                "root{}/{}/{}_{}.{}", root, i % 7, i % 3 ? "f" : "Ж", i, extensions[i % 5]));
            write_file(path, fmt::format("content {}", i % 50));
            // Left out of the walk while the row may still be written: i = 4 is catalogued but not
            // walked.
            if (i % 11 != 4)
                walked.push_back(path);
            if (i % 13 == 5)
                continue; // never catalogued
            auto const facts = file_size_and_mtime(path);
            CatalogueRow row;
            row.path = path;
            // One size in seventeen is wrong by a byte, as if the file had changed since, so that
            // row must be refused.
            row.size = facts.size + (i % 17 == 3 ? 1 : 0);
            row.mtime = facts.mtime;
            row.resolution = i % 19 == 2 ? "Unknown" : "640x480";
            row.phash = std::string(64, char('a' + i % 6));
            // Crosses with the "Unknown" rows above: i = 78 is an mp4 whose failure is old and
            // must be analysed again, while i = 553 failed only 10 s ago.
            row.last_scan = now_unix_seconds() - (i % 23 == 1 ? 10 : 1e5);
            // Rows of unknown resolution and the txt files (i % 5 == 2) stay without vectors.
            if (i % 19 != 2 && i % 5 != 2) {
                std::vector<float> vector(768);
                // Depends on i only through i % 50, as the file content does, so files of equal
                // content get equal vectors and will group. The remainder runs from 0 to 2000,
                // which gives values from -1 to 1.
                for (size_t k = 0; k < vector.size(); ++k)
                    vector[k] = float((k * 2654435761u + (i % 50)) % 2001) / 1000.0f - 1.0f;
                normalise_embedding(vector);
                row.vectors = std::vector<std::vector<float>>{std::move(vector)};
                row.dhashes = std::vector<std::vector<uint8_t>>{{uint8_t(i % 50), 1, 2, 3}};
            }
            // Gives some PDFs a fingerprint: i = 36 has one and must not be listed for a job, i =
            // 6 has none and must be.
            if (i % 29 == 7)
                row.text_fp = std::vector<uint64_t>{i};
            rows.push_back(std::move(row));
        }
    }
    // Rows of a root that is not walked, sorting between the walked ones.
    for (size_t i = 0; i < 100; ++i) {
        // A copy with only the path replaced; no file is written there, and the path is never
        // walked.
        CatalogueRow row = rows[i];
        row.path = folder.file(fmt::format("root0/3/elsewhere_{}.jpg", i));
        rows.push_back(std::move(row));
    }
    // As i = 4 was skipped, this is the PDF of i = 11. The reference treats each walked entry by
    // itself, so its row is expected twice.
    walked.push_back(walked[10]); // reached twice
    // The byte 0xff cannot occur in UTF-8. The space after it also ends the hex escape, which
    // would otherwise take in any hex digits that followed.
    walked.push_back(folder.file("root1/bad\xff name.jpg"));
    ASSERT_FALSE(catalogue_upsert_batch(*db, rows).is_error());

    std::atomic<bool> cancel{false};
    // The pass runs a little later than this moment, which does not matter: the rows are 10 s or
    // about 100000 s old, far from the age limit on either side.
    double const now = now_unix_seconds();
    auto lists = build_stage_lists(*db, walked, facts_of(walked), cancel);
    ASSERT_FALSE(lists.is_error()) << lists.error().text();
    ScanStageLists const expected = reference_stage_lists(*db, walked, now);
    EXPECT_EQ(lists.value().reused_rows, expected.reused_rows);
    EXPECT_EQ(lists.value().text_fingerprint_indices, expected.text_fingerprint_indices);
    EXPECT_EQ(lists.value().photos, expected.photos);
    EXPECT_EQ(lists.value().videos, expected.videos);
    EXPECT_EQ(lists.value().documents, expected.documents);
    EXPECT_EQ(lists.value().others, expected.others);
    // Make sure that both outcomes occur often, so the equalities above are not between nearly
    // empty lists.
    EXPECT_GT(expected.reused_rows.size(), 500u);
    EXPECT_GT(expected.photos.size() + expected.documents.size() + expected.others.size(), 50u);

    // Takes the rows by value, so clustering works on its own copy and the lists stay as they are.
    auto groups_of = [&](std::vector<CatalogueRow> reused) {
        auto shared = std::make_shared<const std::vector<CatalogueRow>>(std::move(reused));
        return path_sets(cluster_items(shared, {folder.path().string()}, {}, 0.9));
    };
    auto const groups = groups_of(lists.value().reused_rows);
    EXPECT_EQ(groups, groups_of(expected.reused_rows));
    // Two empty results would also be equal, so there must be at least one group.
    EXPECT_FALSE(groups.empty());
}
