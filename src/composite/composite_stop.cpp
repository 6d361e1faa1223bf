/*
 * Sends a mosaic's encoder to the background when its viewer stops it. stop_composite works out
 * the key from the request, then cap_background_composites raises the key's stop flag and edits
 * the child registry, each under its own lock. An encoder without a permit counts as background,
 * so resetting the permit both returns the slot and exposes the encoder to the next cap of another
 * key.
 */
#include "composite/composite_stop.h"

#include <algorithm>
#include <csignal>
#include <unordered_map>

#include <fmt/format.h>

#include "tessil/log.h"
#include "tessil/poison_mutex.h"
#include "video/child_process_registry.h"
#include "video/mosaic_active_flag.h"

namespace pairwick {

namespace {

constexpr int kBackgroundNice = 19;

using StopFlags = tessil::PoisonMutex<std::unordered_map<std::string, CompositeStopFlag>>;

// Allocated once and not destroyed, so code still running at process exit can use it.
StopFlags& stop_flags() {
    static auto* flags = new StopFlags();
    return *flags;
}

} // namespace

void composite_stop_flag_insert(const std::string& key, CompositeStopFlag flag) {
    auto flags = stop_flags().lock();
    (*flags)[key] = std::move(flag);
}

void composite_stop_flag_remove(const std::string& key) {
    auto flags = stop_flags().lock();
    flags->erase(key);
}

void cap_background_composites(const std::string& key) {
    {
        // The flag comes first because a start in progress may have no registry entry yet.
        auto flags = stop_flags().lock();
        if (auto found = flags->find(key); found != flags->end())
            found->second->store(true);
    }
    // Killed entries are dropped after unlocking.
    std::vector<RunningChild> killed;
    {
        auto registry = child_registry_lock();
        // Keys are collected first, since erasing inside the loop would invalidate its iterator.
        std::vector<std::string> background;
        for (const auto& [other, entry] : *registry) {
            if (is_mosaic_key(other) && other != key && !entry.permit)
                background.push_back(other);
        }
        for (const std::string& other : background) {
            auto found = registry->find(other);
            tessil::log_error_line(
                fmt::format("[COMPOSITE] кап фона: убиваю до-кодировщик {}", other));
            if (found->second.child)
                (void)found->second.child->kill();
            killed.push_back(std::move(found->second));
            registry->erase(found);
        }
        if (RunningChild* own = child_registry_get(registry, key)) {
            if (child_is_alive(own->child.get())) {
                (void)own->child->kill(SIGCONT);
                (void)own->child->set_nice(kBackgroundNice);
            }
            // Returned even when the process has already ended.
            own->permit.reset();
        }
    }
    killed.clear();
    refresh_composite_active_flag();
}

void sort_keys_position0_last(std::vector<std::string>& keys, std::string_view position0_key) {
    std::stable_partition(keys.begin(), keys.end(),
                          [&](const std::string& key) { return key != position0_key; });
}

// The request is kept by value because resolving borrows it across a suspension.
tessil::Task<void> stop_composite(std::shared_ptr<CatalogueDb> db, CompositeRequest request) {
    auto resolving = resolve_composite_request(std::move(db), request);
    auto resolved = co_await std::move(resolving);
    if (resolved)
        cap_background_composites(resolved->composite.key);
}

} // namespace pairwick
