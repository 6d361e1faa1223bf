#include "db/catalogue_db.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tessil/panic.h"

namespace pairwick {

namespace {

// SQLite keeps this text verbatim in its schema table.
constexpr char kCreateMetadataTable[] = R"(CREATE TABLE IF NOT EXISTS metadata (
                path TEXT PRIMARY KEY,
                size INTEGER NOT NULL,
                mtime REAL NOT NULL,
                phash TEXT,
                resolution TEXT NOT NULL,
                duration REAL NOT NULL,
                codec TEXT NOT NULL,
                sharpness REAL NOT NULL,
                fps REAL NOT NULL,
                vector TEXT, -- Сериализованный JSON
                dhash TEXT,  -- Сериализованный JSON
                last_scan REAL NOT NULL,
                text_fp BLOB -- bottom-k отпечаток текста PDF (u64 LE); NULL — не проверяли
            ))";

constexpr std::array<char const*, 3> kCreateIndexes{
    "CREATE INDEX IF NOT EXISTS idx_metadata_phash ON metadata(phash)",
    "CREATE INDEX IF NOT EXISTS idx_metadata_size ON metadata(size)",
    "CREATE INDEX IF NOT EXISTS idx_metadata_duration ON metadata(duration)",
};

uint32_t read_be32(unsigned char const* bytes) {
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 |
           uint32_t(bytes[3]);
}

// A file cut short keeps a readable header but loses pages; refusing it before any pragma
// writes keeps the file as it was. The header's page count is trusted only when its
// version-valid-for number matches the change counter, as SQLite itself does.
tessil::ErrorOr<void> check_not_truncated(std::string const& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return {};
    std::array<unsigned char, 100> header{};
    file.read(reinterpret_cast<char*>(header.data()), header.size());
    if (file.gcount() != static_cast<std::streamsize>(header.size()))
        return {};
    if (std::memcmp(header.data(), "SQLite format 3", 16) != 0)
        return {};
    uint32_t page_size = uint32_t(header[16]) << 8 | header[17];
    if (page_size == 1)
        page_size = 65536;
    uint32_t const change_counter = read_be32(&header[24]);
    uint32_t const page_count = read_be32(&header[28]);
    uint32_t const valid_for = read_be32(&header[92]);
    if (valid_for != change_counter || page_count == 0)
        return {};
    std::error_code error;
    // A write-ahead log may still hold pages of an interrupted checkpoint: SQLite recovers those.
    auto const log_size = std::filesystem::file_size(path + "-wal", error);
    if (!error && log_size > 0)
        return {};
    auto const file_size = std::filesystem::file_size(path, error);
    if (error)
        return {};
    if (file_size < uint64_t(page_size) * page_count)
        return tessil::Error(sqlite3_errstr(SQLITE_CORRUPT));
    return {};
}

tessil::ErrorOr<int32_t> read_user_version(SqliteConnection& connection) {
    int64_t const version = TRY(connection.query_int64("PRAGMA user_version"));
    if (version < std::numeric_limits<int32_t>::min() ||
        version > std::numeric_limits<int32_t>::max())
        return tessil::Error::formatted("user_version {} is out of range", version);
    return static_cast<int32_t>(version);
}

tessil::ErrorOr<void> set_writer_pragmas(SqliteConnection& writer) {
    // auto_vacuum first: on a new file it only takes effect before journal_mode writes the
    // first page.
    (void)writer.execute("PRAGMA auto_vacuum = INCREMENTAL");
    TRY(writer.execute("PRAGMA journal_mode = WAL"));
    TRY(writer.execute("PRAGMA synchronous = NORMAL"));
    (void)writer.execute("PRAGMA busy_timeout = 5000");
    // A chunk of upserts keeps up to 4096 dirty pages (16 MiB) in memory instead of spilling
    // them into the log part-way through its transaction and reading them back; the cache
    // size itself stays SQLite's default.
    (void)writer.execute("PRAGMA cache_spill = 4096");
    return {};
}

tessil::ErrorOr<void> migrate_in_transaction(SqliteConnection& writer, int32_t old_version) {
    if (old_version < 2)
        (void)writer.execute("ALTER TABLE metadata DROP COLUMN watermark");
    TRY(writer.execute(kCreateMetadataTable));
    if (!TRY(has_text_fp_column(writer)))
        TRY(writer.execute("ALTER TABLE metadata ADD COLUMN text_fp BLOB"));
    for (char const* statement : kCreateIndexes)
        TRY(writer.execute(statement));
    TRY(writer.execute("PRAGMA user_version = 3"));
    return {};
}

tessil::ErrorOr<void> run_migration(SqliteConnection& writer, int32_t old_version) {
    TRY(writer.execute("BEGIN DEFERRED"));
    if (auto result = migrate_in_transaction(writer, old_version); result.is_error()) {
        (void)writer.execute("ROLLBACK");
        return result.release_error();
    }
    if (auto result = writer.execute("COMMIT"); result.is_error()) {
        if (!sqlite3_get_autocommit(writer.handle()))
            (void)writer.execute("ROLLBACK");
        return result.release_error();
    }
    return {};
}

tessil::Error snapshot_error(std::string_view reason) {
    return tessil::Error::formatted("снимок БД перед миграцией не создан: {}", reason);
}

// Copies the live database through SQLite's online backup, so the copy is one consistent
// state even with a write-ahead log.
tessil::ErrorOr<void> backup_to(SqliteConnection& source, std::string const& destination) {
    sqlite3* target = nullptr;
    int code =
        sqlite3_open_v2(destination.c_str(), &target,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (code != SQLITE_OK) {
        std::string text = target ? sqlite3_errmsg(target) : sqlite3_errstr(code);
        sqlite3_close(target);
        return tessil::Error(std::move(text));
    }
    sqlite3_backup* backup = sqlite3_backup_init(target, "main", source.handle(), "main");
    if (!backup) {
        std::string text = sqlite3_errmsg(target);
        sqlite3_close(target);
        return tessil::Error(std::move(text));
    }
    code = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    std::string text = code == SQLITE_DONE ? std::string() : std::string(sqlite3_errstr(code));
    if (sqlite3_close(target) != SQLITE_OK && text.empty())
        text = sqlite3_errmsg(target);
    if (!text.empty())
        return tessil::Error(std::move(text));
    return {};
}

} // namespace

CatalogueDb::~CatalogueDb() {
    // A holder may keep the writer past this handle: it goes back to SQLite's own checkpoints.
    if (checkpointer && writer)
        WalCheckpointer::detach(*writer->lock());
}

tessil::ErrorOr<bool> has_text_fp_column(SqliteConnection& connection) {
    int64_t const count = TRY(connection.query_int64(
        "SELECT COUNT(*) FROM pragma_table_info('metadata') WHERE name = 'text_fp'"));
    return count > 0;
}

tessil::ErrorOr<void> snapshot_before_migration(SqliteConnection& writer,
                                                std::string const& database_path,
                                                int32_t old_version) {
    int64_t const objects = TRY(writer.query_int64("SELECT COUNT(*) FROM sqlite_master"));
    if (objects == 0)
        return {};
    std::string const copy_path = fmt::format("{}.backup-v{}", database_path, old_version);
    struct stat status {};
    if (::stat(copy_path.c_str(), &status) == 0)
        return {};

    // Built under a private name and linked into place, so a half-written copy never takes
    // the final name and an existing file there is never replaced.
    std::string const partial_path = fmt::format("{}.part-{}", copy_path, ::getpid());
    ::unlink(partial_path.c_str());
    if (auto result = backup_to(writer, partial_path); result.is_error()) {
        ::unlink(partial_path.c_str());
        return snapshot_error(result.error().text());
    }
    if (::link(partial_path.c_str(), copy_path.c_str()) != 0) {
        int const error = errno;
        ::unlink(partial_path.c_str());
        return snapshot_error(std::error_code(error, std::generic_category()).message());
    }
    ::unlink(partial_path.c_str());
    return {};
}

tessil::ErrorOr<std::shared_ptr<CatalogueDb>> open_catalogue(std::string const& database_path) {
    auto const parent = std::filesystem::path(database_path).parent_path();
    if (!parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error)
            return tessil::Error(error.message());
    }

    auto writer = TRY(SqliteConnection::open(database_path));
    int32_t const old_version = TRY(read_user_version(writer));
    if (old_version > kCatalogueSchemaVersion)
        return tessil::Error::formatted(
            "БД новее приложения: схема v{}, приложение знает v{}. Обновите приложение.",
            old_version, kCatalogueSchemaVersion);
    TRY(check_not_truncated(database_path));
    if (writer.is_read_only())
        return tessil::Error(sqlite3_errstr(SQLITE_READONLY));

    TRY(set_writer_pragmas(writer));
    if (old_version != kCatalogueSchemaVersion)
        TRY(snapshot_before_migration(writer, database_path, old_version));
    TRY(run_migration(writer, old_version));

    auto reader = TRY(SqliteConnection::open(database_path));
    (void)reader.execute("PRAGMA busy_timeout = 5000");
    (void)reader.execute("PRAGMA cache_size = -16384");

    auto db = std::make_shared<CatalogueDb>();
    db->checkpointer = std::make_unique<WalCheckpointer>(database_path);
    db->checkpointer->attach(writer);
    db->writer = std::make_shared<CatalogueConnection>(std::move(writer));
    db->reader = std::make_shared<CatalogueConnection>(std::move(reader));
    return db;
}

} // namespace pairwick
