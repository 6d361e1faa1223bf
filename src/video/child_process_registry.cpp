#include "video/child_process_registry.h"

#include <atomic>
#include <mutex>

namespace pairwick {

namespace {

using Registry = tessil::PoisonMutex<ChildMap>;

// Created on first use and never destroyed: the exit paths end the process with _exit while
// other threads may still hold entries.
std::atomic<Registry*> g_registry{nullptr};

Registry& registry() {
    static std::once_flag once;
    std::call_once(once, [] { g_registry.store(new Registry(), std::memory_order_release); });
    return *g_registry.load(std::memory_order_acquire);
}

} // namespace

RunningChild::~RunningChild() {
    if (child)
        child->close_stdin();
}

ChildRegistryGuard child_registry_lock() {
    return registry().lock();
}

std::optional<ChildRegistryGuard> child_registry_lock_if_created() {
    Registry* created = g_registry.load(std::memory_order_acquire);
    if (!created)
        return std::nullopt;
    return created->lock();
}

RunningChild* child_registry_get(ChildRegistryGuard& guard, const std::string& key) {
    auto found = guard->find(key);
    return found == guard->end() ? nullptr : &found->second;
}

std::optional<RunningChild> child_registry_insert(ChildRegistryGuard& guard, std::string key,
                                                  RunningChild entry) {
    auto found = guard->find(key);
    if (found == guard->end()) {
        guard->emplace(std::move(key), std::move(entry));
        return std::nullopt;
    }
    std::optional<RunningChild> previous(std::move(found->second));
    found->second = std::move(entry);
    if (previous->child && previous->child != found->second.child)
        (void)previous->child->kill();
    return previous;
}

bool child_is_alive(const SidecarChild* child) {
    return child && child->pid() >= 1 && child->is_running();
}

bool is_mosaic_key(std::string_view key) {
    return key.size() > 4 && key.starts_with("comp:");
}

} // namespace pairwick
