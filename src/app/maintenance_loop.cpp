/*
 * Runs periodic upkeep for as long as the runtime lives: a coroutine sleeps, then performs one
 * wake. Reaping happens inline on each wake, while cache pruning and the catalogue check go to the
 * blocking pool on every tenth.
 */
#include "app/maintenance_loop.h"

#include "app/upkeep/cache_pruning.h"
#include "db/catalogue_db.h"
#include "db/catalogue_statements.h"
#include "video/child_reaper.h"

namespace pairwick {

namespace {

std::atomic<uint32_t> g_maintenance_wakes{0};

void cache_cleanup_task(const std::filesystem::path& data_dir) {
    prune_all_caches(data_dir);
}

void db_maintenance_task(std::shared_ptr<CatalogueDb> db) {
    catalogue_vacuum_if_bloated(*db);
}

} // namespace

void maintenance_wake(std::atomic<uint32_t>& wakes, const std::filesystem::path& data_dir,
                      const std::shared_ptr<CatalogueDb>& db) {
    reap_finished_children();
    // fetch_add returns the count before this wake, so values 0 to 8 return here and 9, the tenth
    // wake, goes on; at the default 60 s period that is ten minutes after the start.
    if (wakes.fetch_add(1) % 10 != 9)
        return;
    // Detached: a clean-up that outlasts ten minutes neither delays nor suppresses the next one.
    (void)tessil::spawn_blocking([data_dir] { cache_cleanup_task(data_dir); });
    // The captured shared_ptr keeps the catalogue alive until the detached job ends.
    if (db)
        (void)tessil::spawn_blocking([db] { db_maintenance_task(db); });
}

tessil::Task<void> maintenance_loop(std::filesystem::path data_dir, std::shared_ptr<CatalogueDb> db,
                                    std::chrono::steady_clock::duration period) {
    for (;;) {
        co_await tessil::sleep_for(period);
        maintenance_wake(g_maintenance_wakes, data_dir, db);
    }
}

void spawn_maintenance_loop(std::filesystem::path data_dir, std::shared_ptr<CatalogueDb> db,
                            std::chrono::steady_clock::duration period) {
    (void)tessil::spawn(maintenance_loop(std::move(data_dir), std::move(db), period));
}

} // namespace pairwick
