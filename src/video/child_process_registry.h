#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tessil/poison_mutex.h"
#include "tessil/runtime.h"
#include "video/sidecar.h"

namespace pairwick {

// A running encoder (HLS transcode or mosaic encode) as the registry holds it. Releasing it
// closes the child's standard input and returns its transcode permit; it neither signals nor
// waits for the process: whoever removes an encoder that must end kills it first.
struct RunningChild {
    std::shared_ptr<SidecarChild> child;
    // Absent once a stop or cap took the permit away from a still running encoder, and once the
    // encoder has ended.
    std::optional<tessil::SemaphorePermit> permit;

    RunningChild(std::shared_ptr<SidecarChild> child_,
                 std::optional<tessil::SemaphorePermit> permit_)
        : child(std::move(child_)), permit(std::move(permit_)) {}
    RunningChild(RunningChild&&) noexcept = default;
    RunningChild& operator=(RunningChild&&) noexcept = default;
    ~RunningChild();
};

// Keys: "comp:" and the mosaic key for mosaic encoders, "{path}|{width}" for HLS transcodes.
using ChildMap = std::unordered_map<std::string, RunningChild>;
using ChildRegistryGuard = tessil::PoisonMutex<ChildMap>::Guard;

// Locks the process-wide registry, creating it on first use. A lock poisoned by a panicking
// holder is used all the same. Never hold it across a suspension point, nor while dropping the
// last owner of a killed child (that reaps it, and waits for as long as the child takes to end).
ChildRegistryGuard child_registry_lock();

// Locks the registry only when some code has created it; none otherwise (the exit clean-up and
// the reaper must not create it).
std::optional<ChildRegistryGuard> child_registry_lock_if_created();

RunningChild* child_registry_get(ChildRegistryGuard& guard, const std::string& key);

// Stores `entry` under `key` and hands back the entry it replaced, if any, with its process
// killed: a replaced encoder left running would hold the machine with nobody tracking it. Drop the
// returned entry after unlocking (that returns its permit and reaps the process).
std::optional<RunningChild> child_registry_insert(ChildRegistryGuard& guard, std::string key,
                                                  RunningChild entry);

// Removes the key's entry, when there is one, with its process killed; the entry is dropped
// after unlocking. Takes the lock itself.
void child_registry_remove_and_kill(const std::string& key);

// Gives back the transcode permit of the entry holding `child` once the child has ended: a
// finished encoder needs no slot, though its entry stays until the reaper. Called by the encoder's
// watcher when it ends, and by whoever registers the encoder, after registering it (it may have
// ended first). Takes the lock itself; does nothing while the child runs.
void return_permit_if_ended(const SidecarChild* child);

// True while the child has not ended: a positive pid whose pidfd has not been reaped. Never
// probes a bare pid, which a zombie or an unrelated process reusing it would answer.
bool child_is_alive(const SidecarChild* child);

// Mosaic encoders are told from HLS transcodes by this prefix.
bool is_mosaic_key(std::string_view key);

} // namespace pairwick
