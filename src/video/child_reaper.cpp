/*
 * Drops ended encoders from the registry under its lock, then refreshes the mosaic flag once the
 * lock is released.
 */
#include "video/child_reaper.h"

#include <vector>

#include "video/child_process_registry.h"
#include "video/mosaic_active_flag.h"

namespace pairwick {

void reap_finished_children() {
    bool removed_mosaic = false;
    {
        auto registry = child_registry_lock_if_created();
        if (!registry)
            return;
        // Keys are gathered first because erasing inside the range loop would invalidate the
        // iterator it stands on.
        std::vector<std::string> finished;
        for (const auto& [key, entry] : **registry) {
            if (!child_is_alive(entry.child.get()))
                finished.push_back(key);
        }
        for (const auto& key : finished) {
            removed_mosaic = removed_mosaic || is_mosaic_key(key);
            (*registry)->erase(key);
        }
    }
    if (removed_mosaic)
        refresh_composite_active_flag();
}

} // namespace pairwick
