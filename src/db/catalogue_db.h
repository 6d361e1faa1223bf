#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "db/sqlite_connection.h"
#include "db/wal_checkpointer.h"
#include "tessil/poison_mutex.h"
#include "tessil/result.h"

namespace pairwick {

inline constexpr int32_t kCatalogueSchemaVersion = 3;
inline constexpr char kCatalogueFileName[] = "vectors.db";
inline constexpr char kDbLockPoisoned[] = "DB lock poisoned";

using CatalogueConnection = tessil::PoisonMutex<SqliteConnection>;

// The catalogue handle: the writer connection (migration, upserts, deletions, prune, clear,
// VACUUM) and the reader connection (lookups and other reads), each behind its own mutex.
// Holders lock one connection for one operation and never both together. The writer's commits
// are checkpointed by `checkpointer`, declared first so that it outlives both connections.
struct CatalogueDb {
    CatalogueDb() = default;
    CatalogueDb(CatalogueDb const&) = delete;
    CatalogueDb& operator=(CatalogueDb const&) = delete;
    ~CatalogueDb();

    std::unique_ptr<WalCheckpointer> checkpointer;
    std::shared_ptr<CatalogueConnection> writer;
    std::shared_ptr<CatalogueConnection> reader;
};

// Opens `vectors.db` at `database_path` (its folder is created when missing) and brings it to
// schema version 3, copying an older file aside first.
tessil::ErrorOr<std::shared_ptr<CatalogueDb>> open_catalogue(std::string const& database_path);

// Saves a consistent copy of a catalogue that holds tables, as the database path followed by
// ".backup-v" and the old version; an existing copy of that version stays as it is.
tessil::ErrorOr<void> snapshot_before_migration(SqliteConnection& writer,
                                                std::string const& database_path,
                                                int32_t old_version);

// Commits of the catalogue's writer since it was opened: what was read after this count was
// taken holds until it changes.
inline uint64_t catalogue_commits(const CatalogueDb& db) {
    return db.checkpointer ? db.checkpointer->commits() : 0;
}

tessil::ErrorOr<bool> has_text_fp_column(SqliteConnection& connection);

} // namespace pairwick
