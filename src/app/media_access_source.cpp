/*
 * Builds the MediaAccess through which media rules look at the catalogue and the last scan. Its
 * callbacks share ownership of both and read them when called, so one object keeps up with later
 * commits and scans.
 */
#include "app/media_access_source.h"

#include "db/catalogue_db.h"

namespace pairwick {

MediaAccess
media_access_of(std::shared_ptr<CatalogueDb> db,
                std::shared_ptr<tessil::PoisonMutex<std::optional<LastScan>>> last_scan) {
    // Adds two counters so that a change in either source changes the sum; a null catalogue counts
    // as 0. `db` is copied here because it is moved into the result below.
    auto version = [catalogue = db] {
        return (catalogue ? catalogue_commits(*catalogue) : 0) +
               last_scan_stores().load(std::memory_order_acquire);
    };
    return MediaAccess{
        .db = std::move(db),
        .last_scan_roots = [last_scan =
                                std::move(last_scan)]() -> std::optional<std::vector<std::string>> {
            if (!last_scan)
                return std::nullopt;
            auto guard = last_scan->lock();
            // No stored scan and a poisoned lock both give nullopt, not an empty list; a stored
            // scan gives at least root_a.
            if (guard.was_poisoned() || !guard->has_value())
                return std::nullopt;
            const LastScan& scan = **guard;
            std::vector<std::string> roots{scan.root_a};
            roots.insert(roots.end(), scan.a_side_extra_roots.begin(),
                         scan.a_side_extra_roots.end());
            roots.insert(roots.end(), scan.b_side_roots.begin(), scan.b_side_roots.end());
            return roots;
        },
        .version = std::move(version),
    };
}

} // namespace pairwick
