#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "tessil/fd.h"
#include "tessil/result.h"

namespace pairwick {

enum class MoveOutcome {
    Moved,
    // Something already stands at the destination: nothing was moved or replaced.
    DestinationTaken,
};

// The failure of a copy whose source changed while it was copied.
inline constexpr std::string_view kSourceChangedDuringMove =
    "источник изменился во время перемещения, источник сохранён";

// Moves one file without ever replacing an existing one. Within a volume this is one rename;
// across volumes the file is copied to "<destination>.nx-part", synced, checked against the
// source's size, renamed into place and its folder synced before the source is removed.
// On failure the source stays and the temporary copy is removed.
tessil::ErrorOr<MoveOutcome> move_file_safely(const std::filesystem::path& from,
                                              const std::filesystem::path& to);

// A copy across volumes written to "<destination>.nx-part", not yet synced nor renamed: the
// source as it was when the copy began, so that a source changed since is kept.
struct PendingCopy {
    std::filesystem::path source;
    std::filesystem::path destination;
    tessil::OwnedFd copy;
    dev_t device{};
    ino_t inode{};
    off_t size{};
    struct timespec mtime {};
};

// A copy across volumes that stands synced under its final name while its source is still there.
struct PlacedCopy {
    std::filesystem::path source;
    std::filesystem::path destination;
    dev_t device{};
    ino_t inode{};
    off_t size{};
    struct timespec mtime {};
};

// The first step of move_file_safely: a rename within a volume (`pending` left empty); across
// volumes the copy written under its temporary name, with `pending` set for sync_copies.
tessil::ErrorOr<MoveOutcome> start_move(const std::filesystem::path& from,
                                        const std::filesystem::path& to,
                                        std::optional<PendingCopy>& pending);

// Flushes each copy to the device and checks its size against the source's. A batch syncs all its
// copies before it renames any, so that their folder is written once rather than once per file.
// One result per copy, in order; a copy that failed is removed.
std::vector<tessil::ErrorOr<void>> sync_copies(std::span<PendingCopy> pending);

// Renames a synced copy to `to` without replacing anything: Moved with `placed` set, or
// DestinationTaken with the copy left under its temporary name for another name to be tried.
tessil::ErrorOr<MoveOutcome> place_copy(PendingCopy& pending, const std::filesystem::path& to,
                                        std::optional<PlacedCopy>& placed);

// Removes a copy that was not placed.
void discard_copy(PendingCopy& pending);

// Ends placed copies: syncs each destination folder once, so that the copies' names are durable
// before any other copy goes; then removes each source that did not change since its copy began
// (a changed source stays and its copy goes); then syncs each source folder once. One result per
// copy, in order: on failure the source stays.
std::vector<tessil::ErrorOr<void>> finish_moves(std::span<const PlacedCopy> placed);

// "<path>.nx-part": the temporary name of a copy that has not reached its destination yet.
std::filesystem::path part_path_of(const std::filesystem::path& destination);

} // namespace pairwick
