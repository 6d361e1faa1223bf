/*
 * Drives the catalogue's storage from both ends: the text codec on its own, and the upsert,
 * lookup, prune, delete and vacuum calls against a real database file. The fixture opens a new
 * catalogue in its own temp folder for each test. Rows normally go in through put and come back
 * through get, while put_raw plants stored values that the codec would not write and sqlite3_query
 * looks at the same file from a separate process. Tests that take a connection's lock themselves
 * drop the guard before they call back into the catalogue.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "db/catalogue_codec.h"
#include "db/catalogue_statements.h"
#include "support/sqlite_cli.h"
#include "support/temp_folder.h"

using namespace pairwick;
using namespace pairwick::testing;

namespace {

// Gives a value to each of the thirteen columns, so a column lost or swapped on the way shows up
// when whole rows are compared. The salt changes just the size, which is enough to tell rows of
// one batch apart.
CatalogueRow sample_row(std::string path, size_t salt = 0) {
    CatalogueRow row;
    row.path = std::move(path);
    row.size = 1234567 + salt;
    // Near 1.7e9 neighbouring doubles lie about 2.4e-7 apart, so the literal is rounded when it is
    // compiled. The round trip has to bring back that same double, not the digits typed here.
    row.mtime = 1700000000.123456789;
    row.phash = "b3:" + std::string(64, 'f');
    row.resolution = "4032x3024";
    row.duration = 12.5;
    row.codec = "h264";
    row.sharpness = 1234.5678;
    row.fps = 29.97;
    // The inner vectors differ in length and mix tiny, huge and repeating-fraction values, so both
    // the plain and the scientific number forms are written.
    row.vectors = std::vector<std::vector<float>>{{0.1f, -0.25f, 1e-7f, 3.4e38f, 0.0f, 123456.789f},
                                                  {1.0f / 3.0f, -2.5e13f, 1e-6f}};
    // The second hash is empty on purpose: an empty inner list has to survive and not vanish from
    // the outer one.
    row.dhashes = std::vector<std::vector<uint8_t>>{{12, 255, 0, 3, 9, 1, 8, 64}, {}};
    row.last_scan = 1700000001.5;
    // The middle word has eight different bytes, which exposes a wrong byte order, and the last
    // has its top bit set, which exposes a trip through a signed or floating type.
    row.text_fp =
        std::vector<uint64_t>{1, 0x0102030405060708ull, std::numeric_limits<uint64_t>::max()};
    return row;
}

class CatalogueRows : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may dereference
    // m_db without checking it.
    void SetUp() override {
        auto db = open_catalogue(m_folder.file("vectors.db"));
        ASSERT_FALSE(db.is_error()) << db.error().text();
        m_db = db.release_value();
    }
    std::string db_path() const { return m_folder.file("vectors.db"); }
    // ASSERT inside a helper returns from the helper alone. The calling test is marked as failed
    // but carries on with whatever was written.
    void put(std::vector<CatalogueRow> const& rows) {
        auto result = catalogue_upsert_batch(*m_db, rows);
        ASSERT_FALSE(result.is_error()) << result.error().text();
    }
    // Runs SQL text, several statements if need be, on the writer connection. The guard lives
    // until the return, so the caller must not already hold the writer lock.
    void put_raw(std::string const& sql) {
        auto writer = m_db->writer->lock();
        auto result = writer->execute(sql.c_str());
        ASSERT_FALSE(result.is_error()) << result.error().text();
    }
    // Turns a failed lookup into a recorded test failure plus an empty result. Tests that expect
    // the lookup itself to fail therefore call catalogue_get directly.
    std::optional<CatalogueRow> get(std::string const& path) {
        auto row = catalogue_get(*m_db, path);
        EXPECT_FALSE(row.is_error()) << row.error().text();
        return row.is_error() ? std::nullopt : row.value();
    }

    // Members are destroyed in reverse order, so m_db lets go of the database before the folder
    // that holds its file is removed. Keep the folder declared first.
    TempFolder m_folder;
    std::shared_ptr<CatalogueDb> m_db;
};

// Characters that go wrong if a path is pasted into SQL or used as a pattern: LIKE wildcards, both
// kinds of quotes, a newline, bytes outside ASCII, and text that would end the statement.
std::string const kAwkwardPaths[] = {"/a/100%_done.jpg", "/a/it's \"quoted\".png",
                                     "/a/line\nbreak.mov", "/a/Фото/снимок.heic",
                                     "/a/x'); DROP TABLE metadata; --.txt"};

} // namespace

TEST(CatalogueCodec, float_texts_are_shortest_with_plain_and_scientific_ranges) {
    struct Case {
        float value;
        char const* text;
    };
    // The cases sit on both sides of the switch between notations: 1e-6 is still written plainly
    // and 1e-7 is not, while 9999999e6 is plain and 1e13 is not. The shortest digits are padded
    // with zeros, so 9999999000000.0 is the text although no float has exactly that value. NaN and
    // infinity have no JSON number and become null.
    Case const cases[] = {
        {0.0f, "0.0"},
        {1.0f, "1.0"},
        {0.015625f, "0.015625"},
        {-0.25f, "-0.25"},
        {1e-7f, "1e-7"},
        {-2.5e13f, "-2.5e+13"},
        {1e-6f, "0.000001"},
        {100.0f, "100.0"},
        {0.1f, "0.1"},
        {1e13f, "1e+13"},
        {9999999e6f, "9999999000000.0"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
    };
    for (auto const& c : cases) {
        // The function appends to its argument, so each case needs a string of its own.
        std::string text;
        append_float_text(text, c.value);
        EXPECT_EQ(text, c.text);
    }
    EXPECT_EQ(encode_dhashes({{12, 255, 0, 3, 9, 1, 8, 64}}), "[[12,255,0,3,9,1,8,64]]");
    EXPECT_EQ(encode_vectors({}), "[]");
}

TEST(CatalogueCodec, stored_texts_decode_or_read_as_absent) {
    using Vectors = std::vector<std::vector<float>>;
    struct Case {
        char const* text;
        std::optional<Vectors> vectors;
    };
    // Text must be a list of lists of JSON numbers with nothing but whitespace around it. A wrong
    // depth, a trailing comma, a leading zero or a missing digit before the point makes the whole
    // value absent, not just one element. "[]" is present and empty, which is different from the
    // empty text.
    Case const cases[] = {
        {"[[0.5, 1]]", Vectors{{0.5f, 1.0f}}},
        {" [ [0.5 ,\t-2e1 ] ,\r\n[] ] ", Vectors{{0.5f, -20.0f}, {}}},
        {"[]", Vectors{}},
        {"[[0.5]]x", std::nullopt},
        {"[[null]]", std::nullopt},
        {"[[0.5],]", std::nullopt},
        {"[0.5]", std::nullopt},
        {"[[[0.5]]]", std::nullopt},
        {"[[01]]", std::nullopt},
        {"[[.5]]", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& c : cases)
        EXPECT_EQ(decode_vectors(c.text), c.vectors) << c.text;
    using Hashes = std::vector<std::vector<uint8_t>>;
    EXPECT_EQ(decode_dhashes("[[0,255],[7]]"), (Hashes{{0, 255}, {7}}));
    // Hash elements must be written as integers from 0 to 255. 1.0 and 1e2 are refused for their
    // form although their values are whole and in range.
    for (char const* bad : {"[[256]]", "[[-1]]", "[[1.0]]", "[[1e2]]", "[[\"1\"]]"})
        EXPECT_EQ(decode_dhashes(bad), std::nullopt) << bad;
}

TEST_F(CatalogueRows, rows_round_trip_exactly_through_awkward_paths) {
    std::vector<CatalogueRow> rows;
    for (size_t i = 0; i < std::size(kAwkwardPaths); ++i)
        rows.push_back(sample_row(kAwkwardPaths[i], i));
    // A row with its optional columns left unset, except for a fingerprint list that is present
    // but empty. That list must not come back as absent.
    CatalogueRow bare;
    bare.path = "/a/bare";
    bare.resolution = "-";
    bare.text_fp = std::vector<uint64_t>{};
    rows.push_back(bare);
    put(rows);
    for (auto const& row : rows) {
        auto stored = get(row.path);
        ASSERT_TRUE(stored.has_value()) << row.path;
        EXPECT_EQ(*stored, row) << row.path;
        EXPECT_TRUE(catalogue_has_path(*m_db, row.path).value());
    }
    // Asked from outside the codec: the empty list is a blob of length 0, while the unset hash and
    // vector are real NULLs.
    EXPECT_EQ(sqlite3_query(db_path(), "SELECT typeof(text_fp), length(text_fp), phash IS NULL, "
                                       "vector IS NULL FROM metadata WHERE path = '/a/bare'"),
              "blob|0|1|1");
    EXPECT_EQ(sqlite3_query(db_path(), "SELECT count(*) FROM metadata"),
              std::to_string(rows.size()));
    // Read as LIKE patterns, "/a/100%" and "/a/_00%_done.jpg" would both match the stored
    // "/a/100%_done.jpg". Lookups must compare the path literally and find nothing.
    EXPECT_FALSE(get("/a/100%").has_value());
    EXPECT_FALSE(catalogue_has_path(*m_db, "/a/_00%_done.jpg").value());

    // A newer write of a path keeps nothing of the older row.
    put({bare});
    auto replaced = get("/a/bare");
    EXPECT_EQ(replaced, bare);
    // Overwrites a fully filled row with the bare one. Columns that the new row leaves unset must
    // turn absent and not keep the sample's values.
    CatalogueRow again = bare;
    again.path = kAwkwardPaths[0];
    put({again});
    EXPECT_EQ(get(kAwkwardPaths[0]), again);

    ASSERT_FALSE(catalogue_delete_path(*m_db, kAwkwardPaths[3]).is_error());
    EXPECT_FALSE(get(kAwkwardPaths[3]).has_value());
    // Deleting a path without a row counts as success, alone here and in the middle of a list
    // below.
    ASSERT_FALSE(catalogue_delete_path(*m_db, "/not/there").is_error());
    const std::vector<std::string> many = {kAwkwardPaths[0], "/not/there", kAwkwardPaths[1]};
    ASSERT_FALSE(catalogue_delete_paths(*m_db, many).is_error());
    EXPECT_FALSE(get(kAwkwardPaths[0]).has_value());
    EXPECT_FALSE(get(kAwkwardPaths[1]).has_value());
    // Of the six rows, one went through the single delete and two through the list. The unknown
    // path in the list takes nothing away, so three are left.
    EXPECT_EQ(sqlite3_query(db_path(), "SELECT count(*) FROM metadata"),
              std::to_string(rows.size() - 3));
    ASSERT_FALSE(catalogue_clear(*m_db).is_error());
    EXPECT_EQ(sqlite3_query(db_path(), "SELECT count(*) FROM metadata"), "0");
}

// The writer puts null in place of the NaN, and the decoder refuses null wherever it stands. One
// bad element therefore costs the whole vector column, while the row and its other columns stay
// readable.
TEST_F(CatalogueRows, non_finite_vector_is_stored_as_null_and_reads_as_absent) {
    auto row = sample_row("/n/nan.jpg");
    row.vectors = std::vector<std::vector<float>>{{0.5f, std::nanf("")}};
    put({row});
    EXPECT_EQ(sqlite3_query(db_path(), "SELECT vector FROM metadata"), "[[0.5,null]]");
    auto stored = get(row.path);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->vectors.has_value());
    EXPECT_EQ(stored->dhashes, row.dhashes);
}

TEST_F(CatalogueRows, stored_columns_decode_by_the_column_rules) {
    struct Case {
        char const* vector;
        char const* dhash;
        char const* text_fp;
        std::optional<std::vector<std::vector<float>>> vectors;
        std::optional<std::vector<uint64_t>> words;
    };
    // A fingerprint blob is read as little-endian words of 8 bytes, and leftover bytes are
    // dropped: 12 bytes give one word, here 1, and 7 bytes give a present but empty list, whereas
    // NULL gives an absent one. Text that does not parse makes just its own column absent.
    Case const cases[] = {
        {"'[[0.5, 1]]'", "NULL", "zeroblob(16)", std::vector<std::vector<float>>{{0.5f, 1.0f}},
         std::vector<uint64_t>{0, 0}},
        {"'[[0.5]]a'", "NULL", "x'0100000000000000ffffffff'", std::nullopt,
         std::vector<uint64_t>{1}},
        {"NULL", "NULL", "x'01020304050607'", std::nullopt, std::vector<uint64_t>{}},
        {"'[[2]]'", "'[[1,2]] x'", "NULL", std::vector<std::vector<float>>{{2.0f}}, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.vector);
        // The same path is used for each case, so the old row is deleted first. The case texts are
        // pasted in as SQL, which is why they carry their own quotes, and the thirteen values must
        // follow the table's column order.
        put_raw(fmt::format("DELETE FROM metadata; INSERT INTO metadata VALUES ('/r', 1, 2, NULL, "
                            "'-', 0, '', 0, 0, {}, {}, 3, {})",
                            c.vector, c.dhash, c.text_fp));
        auto row = get("/r");
        ASSERT_TRUE(row);
        EXPECT_EQ(row->vectors, c.vectors);
        EXPECT_EQ(row->text_fp, c.words);
        EXPECT_FALSE(row->dhashes.has_value());
    }
    // Incompatible stored types fail the lookup.
    for (char const* values :
         {"('/r', 'big', 2, NULL, '-', 0, '', 0, 0, NULL, NULL, 3, NULL)",
          "('/r', 1, 2, NULL, '-', 0, '', 0, 0, NULL, NULL, 3, 'text')",
          "('/r', 1, 2, NULL, '-', 0, '', 0, 0, x'35', NULL, 3, NULL)",
          "('/r', 1, 2, CAST(x'ff' AS TEXT), '-', 0, '', 0, 0, NULL, NULL, 3, NULL)"}) {
        // These rows hold values of the wrong type: text in an integer column, text where a blob
        // belongs, a blob where text belongs, and text that is not valid UTF-8. Unlike malformed
        // JSON, such a value makes the whole lookup an error.
        put_raw(std::string("DELETE FROM metadata; INSERT INTO metadata VALUES ") + values);
        auto row = catalogue_get(*m_db, "/r");
        EXPECT_TRUE(row.is_error()) << values << (row.is_error() ? "" : row.value()->path);
    }
    put_raw("DELETE FROM metadata; INSERT INTO metadata VALUES ('/r', 'big', 2, NULL, '-', 0, '', "
            "0, 0, NULL, NULL, 3, NULL)");
    // The index counts from zero, so size, the second column, is reported as 1.
    EXPECT_EQ(catalogue_get(*m_db, "/r").error().text(),
              "Invalid column type Text at index: 1, name: size");
}

TEST_F(CatalogueRows, upsert_commits_in_chunks_of_five_hundred) {
    // The counts lie around the chunk boundary: none, one, exactly one chunk, one row more, and
    // two chunks with a remainder.
    for (size_t count : {0, 1, 500, 501, 1201}) {
        SCOPED_TRACE(count);
        ASSERT_FALSE(catalogue_clear(*m_db).is_error());
        std::vector<CatalogueRow> rows;
        for (size_t i = 0; i < count; ++i)
            rows.push_back(sample_row(fmt::format("/c/{:05}", i), i));
        // A row that cannot be written ends the batch: the chunks before it stay committed.
        rows.push_back(sample_row("/c/too-big"));
        // SQLite integers are signed 64-bit, so the largest unsigned value cannot be stored and
        // the write fails at this last row.
        rows.back().size = std::numeric_limits<uint64_t>::max();
        auto result = catalogue_upsert_batch(*m_db, rows);
        ASSERT_TRUE(result.is_error());
        // Integer division keeps the full chunks: 1201 rows give 1201 / 500 * 500 = 1000. The
        // other 201 share a chunk with the failing row and are rolled back with it.
        size_t const committed = count / kUpsertChunkRows * kUpsertChunkRows;
        EXPECT_EQ(sqlite3_query(db_path(), "SELECT count(*) FROM metadata"),
                  std::to_string(committed));
        // Without the bad row the same batch goes through. Rows committed by the first try are
        // replaced, not duplicated, so the total equals count.
        rows.pop_back();
        put(rows);
        EXPECT_EQ(sqlite3_query(db_path(), "SELECT count(*) FROM metadata"), std::to_string(count));
        // With a count of 0 the vector is empty now, and calling back() on it would be undefined.
        if (count) {
            EXPECT_EQ(get(rows.back().path), rows.back());
        }
    }
}

TEST(CataloguePrefix, ranges_select_exactly_the_paths_below_a_root) {
    struct Case {
        char const* root;
        char const* lower;
        char const* upper;
    };
    // The lower bound is the root with exactly one separator at its end, added or reduced as
    // needed. The upper bound is the same text with that last byte raised by one: '/' becomes '0'
    // and '\' becomes ']'. Any path that starts with the lower text sorts before the upper one,
    // and a root that ends in a backslash keeps its own separator.
    Case const cases[] = {
        {"/a/photos/", "/a/photos/", "/a/photos0"},
        {"/a/photos", "/a/photos/", "/a/photos0"},
        {"/", "/", "0"},
        {"C:\\x\\", "C:\\x\\", "C:\\x]"},
        {"/a//", "/a/", "/a0"},
    };
    for (auto const& c : cases) {
        auto const [lower, upper] = path_prefix_range(c.root);
        EXPECT_EQ(lower, c.lower) << c.root;
        EXPECT_EQ(upper, c.upper) << c.root;
    }
}

TEST_F(CatalogueRows, prune_deletes_only_vanished_rows_under_the_roots) {
    // Close neighbours of /a/b: the root's own path, names that merely begin with the same
    // letters, names whose next byte ('-' or '.') sorts just before '/', and a folder named after
    // the LIKE wildcards.
    std::vector<std::string> const paths = {
        "/a/b/x",    "/a/b/y",        "/a/bc/z",   "/a/b",          "/a/b-old/x", "/a/b.bak/x",
        "/a/b/%_/q", "/a/b/sub/deep", "/a/d/gone", "/a/b/locked/k", "/e/f"};
    std::vector<CatalogueRow> rows;
    for (auto const& path : paths)
        rows.push_back(sample_row(path));
    struct Case {
        char const* root_a;
        std::optional<std::string_view> root_b;
        std::vector<std::string> existing;
        std::vector<std::string> unreadable;
        size_t dead;
        std::vector<std::string> left;
    };
    // In the first case five rows lie below /a/b and one exists, which leaves 4 dead. In the
    // second, /a/d adds a row, two exist and the one below the unreadable folder is spared, which
    // leaves 3. In the third the roots overlap and everything below them exists, so nothing may
    // go.
    Case const cases[] = {
        {"/a/b",
         std::nullopt,
         {"/a/b/y"},
         {},
         4,
         {"/a/b/y", "/a/bc/z", "/a/b", "/a/b-old/x", "/a/b.bak/x", "/a/d/gone", "/e/f"}},
        {"/a/b/",
         std::string_view("/a/d"),
         {"/a/b/y", "/a/b/%_/q"},
         {"/a/b/locked"},
         3,
         {"/a/b/y", "/a/bc/z", "/a/b", "/a/b-old/x", "/a/b.bak/x", "/a/b/%_/q", "/a/b/locked/k",
          "/e/f"}},
        {"/a/b/sub",
         std::string_view("/a/b"),
         {"/a/b/sub/deep", "/a/b/x", "/a/b/y", "/a/b/%_/q", "/a/b/locked/k"},
         {},
         0,
         paths},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.root_a);
        // The previous case has deleted rows, so each one starts again from the full set.
        ASSERT_FALSE(catalogue_clear(*m_db).is_error());
        put(rows);
        ExistingPaths const existing(c.existing.begin(), c.existing.end());
        auto dead = catalogue_prune_missing(*m_db, c.root_a, c.root_b, existing, c.unreadable);
        ASSERT_FALSE(dead.is_error()) << dead.error().text();
        EXPECT_EQ(dead.value(), c.dead);
        for (auto const& path : paths) {
            bool const should_stay = std::find(c.left.begin(), c.left.end(), path) != c.left.end();
            EXPECT_EQ(catalogue_has_path(*m_db, path).value(), should_stay) << path;
        }
    }
}

TEST_F(CatalogueRows, poisoned_lock_fails_statements_and_skips_vacuum) {
    // Written while the locks still work, so the lookups below have a row to find and their errors
    // can't be mistaken for a missing path.
    put({sample_row("/p/x")});
    // The exception unwinds through the live guard, and that is what poisons a lock. Reader and
    // writer are both treated this way, so the statements below fail whichever of the two they
    // take.
    try {
        auto guard = m_db->reader->lock();
        throw std::runtime_error("holder failed");
    } catch (std::runtime_error const&) {
    }
    try {
        auto guard = m_db->writer->lock();
        throw std::runtime_error("holder failed");
    } catch (std::runtime_error const&) {
    }
    EXPECT_EQ(catalogue_get(*m_db, "/p/x").error().text(), "DB lock poisoned");
    EXPECT_EQ(catalogue_has_path(*m_db, "/p/x").error().text(), "DB lock poisoned");
    EXPECT_EQ(
        catalogue_upsert_batch(*m_db, std::vector<CatalogueRow>{sample_row("/p/y")}).error().text(),
        "DB lock poisoned");
    EXPECT_EQ(catalogue_clear(*m_db).error().text(), "DB lock poisoned");
    EXPECT_EQ(catalogue_prune_missing(*m_db, "/p", std::nullopt, {}).error().text(),
              "DB lock poisoned");
    // This call returns nothing to check. The test merely needs it to come back without throwing
    // or hanging on the poisoned lock.
    catalogue_vacuum_if_bloated(*m_db);
    // An empty batch touches nothing, not even the lock.
    EXPECT_FALSE(catalogue_upsert_batch(*m_db, std::vector<CatalogueRow>{}).is_error());
}

TEST_F(CatalogueRows, vacuum_runs_only_above_sixty_four_free_megabytes) {
    // Page size 4096: 16384 free pages are exactly 64 MiB, one more page is above. The free
    // list is made too long, then trimmed to the wanted length by incremental vacuum.
    for (int64_t extra_pages : {0, 1}) {
        SCOPED_TRACE(extra_pages);
        // Inserting and deleting a blob of 16500 pages leaves them on the free list, more than the
        // 16385 the second pass needs. The table stays between passes, hence IF NOT EXISTS.
        put_raw("CREATE TABLE IF NOT EXISTS filler (b BLOB); INSERT INTO filler VALUES "
                "(zeroblob(16500 * 4096)); "
                "DELETE FROM filler;");
        {
            auto writer = m_db->writer->lock();
            ASSERT_EQ(writer->query_int64("PRAGMA page_size").value(), 4096);
            int64_t const free_pages = writer->query_int64("PRAGMA freelist_count").value();
            int64_t const target = 16384 + extra_pages;
            // The list can only be trimmed downwards, and the difference must be at least 1,
            // because incremental_vacuum with 0 frees the whole list instead of nothing.
            ASSERT_GT(free_pages, target);
            ASSERT_FALSE(
                writer
                    ->execute(
                        fmt::format("PRAGMA incremental_vacuum({})", free_pages - target).c_str())
                    .is_error());
            ASSERT_EQ(writer->query_int64("PRAGMA freelist_count").value(), target);
        }
        ::testing::internal::CaptureStderr();
        catalogue_vacuum_if_bloated(*m_db);
        std::string const printed = ::testing::internal::GetCapturedStderr();
        // 16385 pages of 4096 bytes are 64.00390625 MiB: all the digits, nothing rounded.
        EXPECT_EQ(printed,
                  extra_pages == 1 ? "[db] VACUUM: фрилист 64.00390625 МБ — сжимаю БД\n" : "");
        // A VACUUM rewrites the file without free pages, so the list is empty after the pass that
        // ran it and still holds 16384 pages after the one that did not.
        auto writer = m_db->writer->lock();
        EXPECT_EQ(writer->query_int64("PRAGMA freelist_count").value() == 0, extra_pages == 1);
        ASSERT_FALSE(writer->execute("PRAGMA incremental_vacuum").is_error());
    }
}

// Right after the VACUUM line the file on disk holds just its pages: the rewritten catalogue
// does not wait in the write-ahead log for a checkpoint that an exit by _exit never runs.
TEST_F(CatalogueRows, vacuum_shrinks_the_file_on_disk_at_once) {
    put({sample_row("/p/kept")});
    // 20000 pages of 4096 bytes are 78.125 MiB, well over the 64 MiB limit that starts a VACUUM
    // and just over the 78 MiB checked below.
    put_raw("CREATE TABLE filler (b BLOB); INSERT INTO filler VALUES (zeroblob(20000 * 4096)); "
            "DELETE FROM filler;");
    // The filler's pages reach the file, as they do over a long run.
    put_raw("PRAGMA wal_checkpoint(TRUNCATE)");
    auto const bloated = std::filesystem::file_size(db_path());
    ASSERT_GT(bloated, 78u << 20);

    ::testing::internal::CaptureStderr();
    catalogue_vacuum_if_bloated(*m_db);
    std::string const printed = ::testing::internal::GetCapturedStderr();
    // Just the start of the line is compared, since the exact number of free pages is not pinned
    // down in this test.
    ASSERT_TRUE(printed.starts_with("[db] VACUUM: фрилист ")) << printed;

    int64_t page_count = 0;
    int64_t page_size = 0;
    {
        auto writer = m_db->writer->lock();
        page_count = writer->query_int64("PRAGMA page_count").value();
        page_size = writer->query_int64("PRAGMA page_size").value();
    }
    // What remains is the schema, one small row and an empty filler table, so a handful of pages
    // is enough.
    EXPECT_LT(page_count, 20);
    EXPECT_EQ(std::filesystem::file_size(db_path()),
              static_cast<uintmax_t>(page_count * page_size));
    // The log file must still exist but hold no bytes: this overload of file_size throws if the
    // file is missing.
    EXPECT_EQ(std::filesystem::file_size(db_path() + "-wal"), 0u);
    EXPECT_TRUE(get("/p/kept").has_value());
}

TEST(CatalogueVacuum, free_megabytes_are_written_in_their_shortest_plain_form) {
    struct Case {
        int64_t free_pages;
        char const* text;
    };
    // Page size 4096: 256 pages to the MiB.
    for (Case const c : {Case{20480, "80"}, Case{20508, "80.109375"}}) {
        // Each case gets its own folder and database, so free pages from one cannot shift the
        // count of the next.
        TempFolder folder;
        auto opened = open_catalogue(folder.file("vectors.db"));
        ASSERT_FALSE(opened.is_error()) << opened.error().text();
        auto db = opened.release_value();
        {
            auto writer = db->writer->lock();
            // Asks for 100 pages more than wanted, so that incremental vacuum can trim the list to
            // the exact length afterwards.
            ASSERT_FALSE(writer
                             ->execute(fmt::format("CREATE TABLE filler (b BLOB); INSERT INTO "
                                                   "filler VALUES (zeroblob({} * 4096)); "
                                                   "DELETE FROM filler;",
                                                   c.free_pages + 100)
                                           .c_str())
                             .is_error());
            int64_t const free_pages = writer->query_int64("PRAGMA freelist_count").value();
            ASSERT_GE(free_pages, c.free_pages);
            ASSERT_FALSE(writer
                             ->execute(fmt::format("PRAGMA incremental_vacuum({})",
                                                   free_pages - c.free_pages)
                                           .c_str())
                             .is_error());
            ASSERT_EQ(writer->query_int64("PRAGMA freelist_count").value(), c.free_pages);
        }
        ::testing::internal::CaptureStderr();
        catalogue_vacuum_if_bloated(*db);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  fmt::format("[db] VACUUM: фрилист {} МБ — сжимаю БД\n", c.text));
    }
}

TEST(CatalogueCodec, every_written_float_reads_back_bit_for_bit) {
    std::vector<float> values;
    uint32_t state = 12345;
    for (int i = 0; i < 200000; ++i) {
        // A linear congruential generator with a fixed seed: unsigned arithmetic wraps at 2^32 and
        // each run sees the same numbers. Its bits are copied into a float, which spreads the
        // values over the whole range of exponents. Infinities and NaNs are left out because one
        // null would make the entire decoded value absent.
        state = state * 1664525u + 1013904223u;
        float value;
        uint32_t bits = state;
        std::memcpy(&value, &bits, sizeof value);
        if (std::isfinite(value))
            values.push_back(value);
    }
    // Adds both sides of the two notation limits, the smallest normal and subnormal floats, the
    // largest float and negative zero.
    for (float special :
         {1e-6f, 9.999999e-7f, 1e13f, 9.999999e12f, std::numeric_limits<float>::min(),
          std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max(), -0.0f})
        values.push_back(special);
    auto const decoded = decode_vectors(encode_vectors({values}));
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->size(), 1u);
    ASSERT_EQ(decoded->front().size(), values.size());
    // Bytes are compared because == would accept 0.0 where -0.0 was written.
    for (size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(std::memcmp(&decoded->front()[i], &values[i], sizeof(float)), 0) << values[i];
    // Texts of other writers are read as the nearest double, then narrowed.
    for (char const* text :
         {"0.1000000000000000055511151231257827", "123456789012345678901234", "1e400", "-1e-400",
          "2.5E+3", "0.30000001192092896", "16777217", "3.4028235677973366e38"}) {
        // Reading goes through a double and then narrows, as the expected value does: 16777217 is
        // 2^24 + 1, halfway between two floats, and becomes 16777216. 1e400 overflows to infinity
        // and is still accepted, although the writer puts null for infinity.
        auto const parsed = decode_vectors(std::string("[[") + text + "]]");
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(parsed->front().front(), static_cast<float>(std::strtod(text, nullptr))) << text;
    }
}

// The ordered read gives, path for path, what single lookups give: rows between and around
// the wanted paths (more than a seek's worth in places), paths without rows, bytes above 0x7F,
// a row whose vector text is no JSON, and more paths than one run holds.
TEST_F(CatalogueRows, sorted_lookup_gives_what_single_lookups_give) {
    std::vector<CatalogueRow> stored;
    std::vector<std::string> wanted;
    // The numbers wrap at 700, so most folders hold two paths, i and i + 700. Each third path gets
    // no row, and up to 1200 one path in five is not asked for, which mixes rows nobody wants with
    // wanted paths that have no row.
    for (size_t i = 0; i < 1300; ++i) {
        std::string const path = fmt::format("/lib/{:05}/é{}.jpg", i % 700, i);
        if (i % 3 != 0)
            stored.push_back(sample_row(path, i));
        if (i % 5 != 1 || i > 1200)
            wanted.push_back(path);
    }
    // 'z' sorts before the first byte of 'é', so forty rows pile up ahead of the wanted files of
    // folder 00100, and the ordered read has to get past them.
    for (size_t i = 0; i < 40; ++i) {
        stored.push_back(sample_row(fmt::format("/lib/00100/z{}", i), i));
        stored.push_back(sample_row(fmt::format("/other/{}", i), i));
    }
    stored[7].vectors.reset();
    stored[8].dhashes.reset();
    stored[9].text_fp.reset();
    stored[10].phash.reset();
    ASSERT_FALSE(catalogue_upsert_batch(*m_db, stored).is_error());
    {
        // With rowids counting from 1 in batch order, 12 is stored[11], made from i = 17, and 14
        // is stored[13], made from i = 20. Both paths are among the wanted ones.
        auto writer = m_db->writer->lock();
        ASSERT_FALSE(
            writer->execute("UPDATE metadata SET vector = '[[1,' WHERE rowid = 12").is_error());
        // A row that does not read: its single lookup fails, so it counts as no row.
        ASSERT_FALSE(
            writer->execute("UPDATE metadata SET size = 'big' WHERE rowid = 14").is_error());
    }
    // One hit among the forty crowded rows, one path after the last row and one before the first.
    wanted.push_back("/lib/00100/z39");
    wanted.push_back("/zzz");
    wanted.push_back("/");
    // std::string compares bytes as unsigned values, so the é paths sort after the ASCII ones. The
    // sort must also come before std::unique, which drops equal neighbours only.
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    // The keys point into the strings of wanted, which must not change or move from here on.
    std::vector<std::string_view> const keys(wanted.begin(), wanted.end());

    auto const rows = catalogue_get_sorted(*m_db, keys);
    // Results line up with the keys by index, so the loop below relies on equal lengths.
    ASSERT_EQ(rows.size(), keys.size());
    size_t found = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        auto const expected = catalogue_get(*m_db, keys[i]);
        EXPECT_EQ(rows[i], expected.is_error() ? std::nullopt : expected.value()) << keys[i];
        found += rows[i].has_value();
    }
    // Guards against a pass in which both ways find nothing. Of the 1063 keys 707 have a row, and
    // one of those does not read.
    EXPECT_GT(found, 700u);
    EXPECT_LT(found, keys.size());
}

// The count that kept answers of the media server wait on: every kind of write moves it, reads
// do not.
TEST_F(CatalogueRows, every_write_moves_the_commit_count_and_reads_do_not) {
    auto row = sample_row("/a/one.jpg");
    // Counts are compared with this starting value and not with zero, so commits made while the
    // catalogue was opened do not matter.
    uint64_t before = catalogue_commits(*m_db);
    put({row});
    uint64_t after_upsert = catalogue_commits(*m_db);
    EXPECT_GT(after_upsert, before);
    (void)get("/a/one.jpg");
    EXPECT_EQ(catalogue_commits(*m_db), after_upsert);
    ASSERT_FALSE(catalogue_delete_path(*m_db, "/a/one.jpg").is_error());
    uint64_t after_delete = catalogue_commits(*m_db);
    EXPECT_GT(after_delete, after_upsert);
    put({row});
    ASSERT_FALSE(catalogue_clear(*m_db).is_error());
    // An upsert and a clear have run since after_delete was taken. Going beyond after_delete + 1
    // means at least two steps, so neither may go uncounted.
    EXPECT_GT(catalogue_commits(*m_db), after_delete + 1);
}
