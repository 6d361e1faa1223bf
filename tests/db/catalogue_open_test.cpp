#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

#include "db/catalogue_db.h"
#include "support/child_process.h"
#include "support/sqlite_cli.h"
#include "support/temp_folder.h"

using namespace pairwick;
using namespace pairwick::testing;
namespace fs = std::filesystem;

namespace {

// The order counts, not just the names: ALTER TABLE adds a column at the end, so text_fp comes
// last in migrated files and new files must match them.
constexpr char kColumnsV3[] =
    "path|size|mtime|phash|resolution|duration|codec|sharpness|fps|vector|dhash|last_scan|text_fp";

// Lists the columns in table order, joined by '|'. It works on a backup copy as well as on the
// catalogue, because it asks the file rather than the application.
std::string columns_of(std::string const& db) {
    std::string names =
        sqlite3_query(db, "SELECT group_concat(name, '|') FROM pragma_table_info('metadata')");
    return names;
}

// Old layouts as earlier releases created them.
std::string const kOldTableV1 =
    "CREATE TABLE metadata (path TEXT PRIMARY KEY, size INTEGER NOT NULL, mtime REAL NOT NULL, "
    "phash TEXT, resolution TEXT NOT NULL, duration REAL NOT NULL, codec TEXT NOT NULL, sharpness "
    "REAL NOT NULL, fps REAL NOT NULL, vector TEXT, dhash TEXT, last_scan REAL NOT NULL, "
    "watermark INTEGER);";
// Differs from the first layout only in lacking `watermark`, the column that must be gone after
// migration.
std::string const kOldTableV2 =
    "CREATE TABLE metadata (path TEXT PRIMARY KEY, size INTEGER NOT NULL, mtime REAL NOT NULL, "
    "phash TEXT, resolution TEXT NOT NULL, duration REAL NOT NULL, codec TEXT NOT NULL, sharpness "
    "REAL NOT NULL, fps REAL NOT NULL, vector TEXT, dhash TEXT, last_scan REAL NOT NULL);";
// Names its columns, so it fits both layouts. The path holds a quote (doubled for SQL) and the
// LIKE wildcards % and _, which a careless copy of the rows could mangle.
std::string const kOldRow =
    "INSERT INTO metadata (path, size, mtime, phash, resolution, duration, codec, sharpness, fps, "
    "vector, dhash, last_scan) VALUES ('/p/a''b%_.jpg', 10, 1.5, 'ab', '4x3', 0, '', 2.5, 0, "
    "'[[0.5]]', '[[1,2]]', 7);";
// The row as sqlite3 prints it after migration. REAL columns turn 0 and 7 into 0.0 and 7.0, the
// two bars around nothing are the blank codec, and the bar at the end precedes text_fp, whose NULL
// prints as nothing.
constexpr char kOldRowValues[] = "/p/a'b%_.jpg|10|1.5|ab|4x3|0.0||2.5|0.0|[[0.5]]|[[1,2]]|7.0|";

// Returns void because ASSERT_EQ requires it. A failure here leaves only this helper, not the
// calling test.
void make_old_file(std::string const& db, std::string const& sql) {
    auto result = run_sqlite3(db, {sql});
    ASSERT_EQ(result.status, 0) << result.output;
}

} // namespace

TEST(CatalogueOpen, new_file_gets_schema_three_wal_and_incremental_vacuum) {
    TempFolder folder;
    // Neither data nor nested exists yet, so opening has to create the folders too.
    std::string const db_path = folder.file("data/nested/vectors.db");
    auto db = open_catalogue(db_path);
    ASSERT_FALSE(db.is_error()) << db.error().text();
    {
        // These two settings belong to a connection and are not stored in the file, so they can
        // only be read through the catalogue's own reader. The block releases its lock before the
        // catalogue is closed.
        auto reader = db.value()->reader->lock();
        // A negative cache size counts KiB instead of pages: 16384 KiB are 16 MiB.
        EXPECT_EQ(reader->query_int64("PRAGMA cache_size").value(), -16384);
        EXPECT_EQ(reader->query_int64("PRAGMA busy_timeout").value(), 5000);
    }
    db.value().reset();

    EXPECT_EQ(sqlite3_query(db_path, "PRAGMA user_version"), "3");
    EXPECT_EQ(sqlite3_query(db_path, "PRAGMA journal_mode"), "wal");
    // 2 means incremental. SQLite takes this mode without a full VACUUM only while the file has no
    // tables, so it has to be set before the schema is created.
    EXPECT_EQ(sqlite3_query(db_path, "PRAGMA auto_vacuum"), "2");
    EXPECT_EQ(columns_of(db_path), kColumnsV3);
    EXPECT_EQ(
        sqlite3_query(db_path,
                      "SELECT group_concat(name, ',') FROM (SELECT name FROM "
                      "sqlite_master WHERE type = 'index' AND name LIKE 'idx%' ORDER BY name)"),
        "idx_metadata_duration,idx_metadata_phash,idx_metadata_size");
    // SQLite stores the CREATE statement as written, with its comments and indentation, so the
    // checks below pin the schema text itself.
    std::string const sql =
        sqlite3_query(db_path, "SELECT sql FROM sqlite_master WHERE name = 'metadata'");
    EXPECT_NE(sql.find("                vector TEXT, -- Сериализованный JSON\n"),
              std::string::npos);
    EXPECT_NE(sql.find("                dhash TEXT,  -- Сериализованный JSON\n"),
              std::string::npos);
    EXPECT_NE(sql.find("text_fp BLOB -- bottom-k отпечаток текста PDF (u64 LE); NULL — не "
                       "проверяли\n            )"),
              std::string::npos);
    // The path is the primary key, yet its notnull is 0: SQLite does not imply NOT NULL for a TEXT
    // primary key.
    EXPECT_EQ(sqlite3_query(db_path,
                            "SELECT type, \"notnull\", pk FROM pragma_table_info('metadata') "
                            "WHERE name IN ('path', 'text_fp')"),
              "TEXT|0|1\nBLOB|0|0");
    // A new file has no earlier state worth keeping, so no copy may appear.
    for (auto const& entry : fs::directory_iterator(folder.path() / "data/nested"))
        EXPECT_EQ(entry.path().string().find(".backup-v"), std::string::npos) << entry.path();
}

TEST(CatalogueOpen, old_versions_migrate_after_a_copy_and_keep_their_rows) {
    struct Case {
        int version;
        std::string table;
    };
    // Version and layout are varied separately: version 1 comes with and without watermark,
    // version 2 with and without text_fp. A migration that trusted the number alone would, for
    // instance, add text_fp a second time and fail with a duplicate column.
    Case const cases[] = {
        {0, kOldTableV1},
        {1, kOldTableV1},
        {1, kOldTableV2},
        {2, kOldTableV2},
        {2, kOldTableV2 + "ALTER TABLE metadata ADD COLUMN text_fp BLOB;"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.version);
        TempFolder folder;
        std::string const db_path = folder.file("vectors.db");
        make_old_file(db_path,
                      c.table + kOldRow + fmt::format("PRAGMA user_version = {};", c.version));
        // Read before opening, as the migration changes the columns and the copy must still show
        // the old ones.
        std::string const old_columns = columns_of(db_path);

        auto db = open_catalogue(db_path);
        ASSERT_FALSE(db.is_error()) << db.error().text();
        db.value().reset();

        // The copy is named after the version it holds, for example vectors.db.backup-v1. Its
        // version, columns and row show that it was taken before the first change.
        std::string const copy = fmt::format("{}.backup-v{}", db_path, c.version);
        ASSERT_TRUE(fs::exists(copy));
        EXPECT_EQ(sqlite3_query(copy, "PRAGMA user_version"), std::to_string(c.version));
        EXPECT_EQ(columns_of(copy), old_columns);
        EXPECT_EQ(sqlite3_query(copy, "SELECT count(*) FROM metadata"), "1");

        EXPECT_EQ(sqlite3_query(db_path, "PRAGMA user_version"), "3");
        EXPECT_EQ(columns_of(db_path), kColumnsV3);
        EXPECT_EQ(
            sqlite3_query(db_path,
                          "SELECT count(*) FROM sqlite_master WHERE name LIKE 'idx_metadata_%'"),
            "3");
        EXPECT_EQ(sqlite3_query(db_path, "SELECT * FROM metadata"), kOldRowValues);
        // Asked separately because a NULL and a zero-length blob look alike in the printed row.
        EXPECT_EQ(sqlite3_query(db_path, "SELECT text_fp IS NULL FROM metadata"), "1");

        // At version 3 nothing is copied again.
        auto const copy_bytes = read_file(copy);
        ASSERT_FALSE(open_catalogue(db_path).is_error());
        EXPECT_EQ(read_file(copy), copy_bytes);
        // Counts copies of whatever version, so an extra ".backup-v3" from the second open would
        // be noticed.
        int copies = 0;
        for (auto const& entry : fs::directory_iterator(folder.path()))
            copies += entry.path().string().find(".backup-v") != std::string::npos;
        EXPECT_EQ(copies, 1);
    }
}

TEST(CatalogueOpen, existing_copy_of_the_version_is_kept) {
    TempFolder folder;
    std::string const db_path = folder.file("vectors.db");
    make_old_file(db_path, kOldTableV2 + kOldRow + "PRAGMA user_version = 2;");
    std::string const copy = db_path + ".backup-v2";
    { std::ofstream(copy) << "restored by hand"; }
    // The existing copy is not even a database, but it is neither checked nor replaced, and the
    // migration goes ahead.
    ASSERT_FALSE(open_catalogue(db_path).is_error());
    EXPECT_EQ(read_file(copy), "restored by hand");
    EXPECT_EQ(sqlite3_query(db_path, "PRAGMA user_version"), "3");
}

TEST(CatalogueOpen, copy_that_cannot_be_made_stops_before_migrating) {
    TempFolder folder;
    std::string const db_path = folder.file("vectors.db");
    make_old_file(db_path, kOldTableV2 + kOldRow + "PRAGMA user_version = 2;");
    // A dangling link takes the copy's name: it cannot be replaced, and nothing may migrate.
    fs::create_symlink(folder.file("nowhere"), db_path + ".backup-v2");
    auto db = open_catalogue(db_path);
    ASSERT_TRUE(db.is_error());
    EXPECT_EQ(db.error().text(), "снимок БД перед миграцией не создан: File exists");
    // Version, columns and row are all checked, as a migration stopped halfway could leave one of
    // them changed.
    EXPECT_EQ(sqlite3_query(db_path, "PRAGMA user_version"), "2");
    EXPECT_EQ(
        sqlite3_query(db_path,
                      "SELECT count(*) FROM pragma_table_info('metadata') WHERE name = 'text_fp'"),
        "0");
    // Ends without a bar, unlike kOldRowValues, because the table still has 12 columns.
    EXPECT_EQ(sqlite3_query(db_path, "SELECT * FROM metadata"),
              "/p/a'b%_.jpg|10|1.5|ab|4x3|0.0||2.5|0.0|[[0.5]]|[[1,2]]|7.0");
    // fs::exists follows the link, so false means that nothing was written through it to its
    // target.
    EXPECT_FALSE(fs::exists(db_path + ".backup-v2"));
    for (auto const& entry : fs::directory_iterator(folder.path()))
        EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
}

TEST(CatalogueOpen, newer_schema_is_refused_and_left_byte_identical) {
    TempFolder folder;
    std::string const db_path = folder.file("vectors.db");
    make_old_file(db_path, kOldTableV2 + kOldRow + "PRAGMA user_version = 4;");
    std::string const before = read_file(db_path);
    auto db = open_catalogue(db_path);
    ASSERT_TRUE(db.is_error());
    EXPECT_EQ(db.error().text(),
              "БД новее приложения: схема v4, приложение знает v3. Обновите приложение.");
    // Switching to WAL alone would rewrite bytes in the header, so the version has to be checked
    // before any such setting is applied.
    EXPECT_EQ(read_file(db_path), before);
    EXPECT_FALSE(fs::exists(db_path + ".backup-v4"));
}

TEST(CatalogueOpen, damaged_files_fail_clearly_and_stay_as_they_were) {
    TempFolder folder;
    std::string const good = folder.file("good.db");
    // 300 rows make the file span several pages. The DELETE journal mode keeps all of them in the
    // main file, so its bytes are the whole database.
    make_old_file(good, kOldTableV2 + "PRAGMA journal_mode = DELETE; WITH RECURSIVE n(i) AS "
                                      "(SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                                      "INSERT INTO metadata SELECT 'p' || i, i, 0, NULL, '-', 0, "
                                      "'', 0, 0, NULL, NULL, 0 FROM n; PRAGMA user_version = 2;");
    std::string const whole = read_file(good);
    // More than two pages of 4096 bytes are needed: then the half file still holds a full first
    // page, and the one-page file really lacks something.
    ASSERT_GT(whole.size(), 8192u);
    struct Case {
        char const* name;
        std::string bytes;
        char const* error;
    };
    // The first case has no SQLite header at all. The others start with a genuine one but are
    // shorter than it promises; the 60-byte cut even ends inside the 100-byte header, just before
    // the stored user_version.
    Case const cases[] = {
        {"garbage", std::string(5000, 'x'), "file is not a database"},
        {"half", whole.substr(0, whole.size() / 2), "database disk image is malformed"},
        {"one page", whole.substr(0, 4096), "database disk image is malformed"},
        {"header cut", whole.substr(0, 60), "database disk image is malformed"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const db_path = folder.file(std::string(c.name) + ".db");
        { std::ofstream(db_path, std::ios::binary) << c.bytes; }
        auto db = open_catalogue(db_path);
        ASSERT_TRUE(db.is_error());
        EXPECT_EQ(db.error().text(), c.error);
        // A failed open may not repair, truncate or extend the file, nor leave a copy of damaged
        // data that could pass for a good backup.
        EXPECT_EQ(read_file(db_path), c.bytes);
        EXPECT_FALSE(fs::exists(db_path + ".backup-v2"));
    }
}

TEST(CatalogueOpen, read_only_file_fails_at_open_and_stays_unchanged) {
    TempFolder folder;
    std::string const db_path = folder.file("vectors.db");
    make_old_file(db_path, kOldTableV2 + kOldRow + "PRAGMA user_version = 2;");
    std::string const before = read_file(db_path);
    fs::permissions(db_path,
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Other users may enter and list the folder but not create files in it, so neither a copy nor
    // a journal could be written there.
    fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);

    // The check runs as an unprivileged user: root writes any file whatever its mode.
    const ChildResult child = run_in_child([&] {
        // Must come before the open, or the file mode would not be enforced. Running in a child
        // process keeps the test process's own rights, and the outcome comes back as text.
        become_unprivileged();
        auto db = open_catalogue(db_path);
        return db.is_error() ? db.error().text() : std::string("opened");
    });
    ASSERT_TRUE(child.exited_cleanly);
    std::string const& text = child.text;
    // The file could be read, but opening reports the failed write instead of going on with an old
    // schema.
    EXPECT_EQ(text, "attempt to write a readonly database");
    EXPECT_EQ(read_file(db_path), before);
}
