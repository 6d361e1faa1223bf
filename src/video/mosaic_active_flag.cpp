#include "video/mosaic_active_flag.h"

#include "video/child_process_registry.h"

namespace pairwick {

std::atomic<bool>& mosaic_active_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

void refresh_composite_active_flag() {
    bool alive = false;
    {
        auto registry = child_registry_lock();
        for (const auto& [key, entry] : *registry) {
            if (is_mosaic_key(key) && child_is_alive(entry.child.get())) {
                alive = true;
                break;
            }
        }
    }
    // Written after unlocking: a concurrent writer may overtake it; the prewarm only uses it to
    // decide whether to wait another 500 ms.
    mosaic_active_flag().store(alive, std::memory_order_relaxed);
}

} // namespace pairwick
