/*
 * Looks each path up in the catalogue, then in the last scan's paths, and stops at the first that
 * neither knows; an empty list passes.
 */
#include "commands/path_scope_guard.h"

#include "db/catalogue_statements.h"
#include "scanner/last_scan.h"

namespace pairwick {

tessil::ErrorOr<void> check_paths_in_scope(CatalogueDb& db,
                                           tessil::PoisonMutex<std::optional<LastScan>>& last_scan,
                                           const std::vector<std::string>& paths) {
    LastScan::PathSet scan_paths;
    {
        // The block ends the lock before any query runs. Without a scan, scan_paths stays empty
        // and only the catalogue can admit a path.
        auto slot = TRY(last_scan.lock_or(kLastScanPoisoned));
        if (slot->has_value())
            scan_paths = (*slot)->paths();
    }
    for (const std::string& path : paths) {
        auto has_row = catalogue_has_path(db, path);
        if (!has_row.is_error() && has_row.value())
            continue;
        if (scan_paths && scan_paths->contains(path))
            continue;
        return tessil::Error::formatted("{}{}", kOutOfScope, path);
    }
    return {};
}

} // namespace pairwick
