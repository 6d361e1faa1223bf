#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/catalogue_db.h"
#include "db/catalogue_row.h"
#include "tessil/result.h"

namespace pairwick {

// Rows are committed this many to a transaction; the writer is held per chunk only.
inline constexpr size_t kUpsertChunkRows = 500;
// Free pages above this many megabytes make the VACUUM check rewrite the file.
inline constexpr double kVacuumFreeMegabytes = 64.0;

// Views of the walked paths: the walk's list outlives the prune that reads them.
using ExistingPaths = std::unordered_set<std::string_view>;

tessil::ErrorOr<std::optional<CatalogueRow>> catalogue_get(CatalogueDb& db, std::string_view path);
// The rows of `sorted_paths` (strictly increasing in byte order), read with one ordered walk of
// the catalogue's key per run of paths instead of one lookup each, the same rows `catalogue_get`
// gives; a path without a row, or whose lookup failed, gets none.
std::vector<std::optional<CatalogueRow>>
catalogue_get_sorted(CatalogueDb& db, std::span<std::string_view const> sorted_paths);
// The same rows handed to `on_row` with the index of their path instead of kept in one list,
// so that a caller can put each where it belongs; at most one call per path, made on this
// thread or, for rows whose vectors or hashes are decoded there, on the data-parallel pool,
// several at a time. Returns when the last call has returned.
using SortedRowSink = std::function<void(size_t index, CatalogueRow&& row)>;
void catalogue_read_sorted(CatalogueDb& db, std::span<std::string_view const> sorted_paths,
                           SortedRowSink const& on_row);
tessil::ErrorOr<bool> catalogue_has_path(CatalogueDb& db, std::string_view path);
tessil::ErrorOr<void> catalogue_upsert_batch(CatalogueDb& db, std::span<CatalogueRow const> rows);
tessil::ErrorOr<void> catalogue_delete_path(CatalogueDb& db, std::string_view path);
// The rows of many paths deleted in one transaction: all or none.
tessil::ErrorOr<void> catalogue_delete_paths(CatalogueDb& db, std::span<std::string const> paths);

// Deletes the rows under root A (and root B) whose paths are not in `existing`; returns how
// many were found dead. Rows under `unreadable_folders` (folders the walk could not list) are
// never dead: their files may well still be there.
tessil::ErrorOr<size_t>
catalogue_prune_missing(CatalogueDb& db, std::string_view root_a,
                        std::optional<std::string_view> root_b, ExistingPaths const& existing,
                        std::span<std::string const> unreadable_folders = {});

tessil::ErrorOr<void> catalogue_clear(CatalogueDb& db);

// Rewrites the file when more than 64 MiB of it are free pages, then checkpoints the log so
// that the file on disk shrinks at once; never fails.
void catalogue_vacuum_if_bloated(CatalogueDb& db);

// Copies every committed page from the write-ahead log into the catalogue file and empties the
// log (waits for the writer); never fails. The process ends with _exit, so SQLite's own
// checkpoint at close never runs: every orderly exit calls this.
void catalogue_checkpoint(CatalogueDb& db);

// The bounds [lower, upper) that select exactly the paths below `root` in byte-wise order.
std::pair<std::string, std::string> path_prefix_range(std::string_view root);

double now_unix_seconds();

} // namespace pairwick
