/*
 * Keeps the running encoders in one process-wide map behind one mutex. Starters insert a child
 * together with its transcode permit, and later code finds, kills or removes it by key. Functions
 * taking a guard expect the caller to hold the lock; the others lock for themselves and must not
 * be called with it held.
 */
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
    // The release store pairs with the acquire loads, so a thread that sees the pointer also sees
    // the finished map.
    std::call_once(once, [] { g_registry.store(new Registry(), std::memory_order_release); });
    return *g_registry.load(std::memory_order_acquire);
}

} // namespace

RunningChild::~RunningChild() {
    // A moved-from entry has no child, so moving entries about does not close the input of a
    // running encoder.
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
    // Registering the same child again must not kill it.
    if (previous->child && previous->child != found->second.child)
        (void)previous->child->kill();
    return previous;
}

void child_registry_remove_and_kill(const std::string& key) {
    std::optional<RunningChild> removed;
    {
        auto registry = child_registry_lock();
        auto found = registry->find(key);
        if (found == registry->end())
            return;
        if (found->second.child)
            (void)found->second.child->kill();
        removed.emplace(std::move(found->second));
        registry->erase(found);
    }
}

void return_permit_if_ended(const SidecarChild* child) {
    if (!child || child_is_alive(child))
        return;
    // Declared outside the lock scope, so the permit is returned after unlocking.
    std::optional<tessil::SemaphorePermit> returned;
    {
        auto registry = child_registry_lock();
        for (auto& [key, entry] : *registry) {
            if (entry.child.get() == child && entry.permit) {
                returned = std::move(entry.permit);
                // A moved-from optional still counts as holding a value; without the reset,
                // stop_hls_streams would take this entry for one with a permit.
                entry.permit.reset();
            }
        }
    }
}

bool child_is_alive(const SidecarChild* child) {
    return child && child->pid() >= 1 && child->is_running();
}

bool is_mosaic_key(std::string_view key) {
    return key.size() > 4 && key.starts_with("comp:");
}

} // namespace pairwick
