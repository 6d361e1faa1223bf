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

// A copy across volumes that stands synced under its final name while its source is still there:
// the source as it was when the copy began, so that a source changed since is kept.
struct PlacedCopy {
    std::filesystem::path source;
    std::filesystem::path destination;
    dev_t device{};
    ino_t inode{};
    off_t size{};
    struct timespec mtime {};
};

// The first half of move_file_safely: a rename within a volume; across volumes the copy made,
// synced, checked and renamed into place, with `placed` set for finish_moves to remove the
// source. A batch finishes many such copies at once, so that each folder is synced once.
tessil::ErrorOr<MoveOutcome> start_move(const std::filesystem::path& from,
                                        const std::filesystem::path& to,
                                        std::optional<PlacedCopy>& placed);

// Ends placed copies: syncs each destination folder once, so that the copies' names are durable
// before any other copy goes; then removes each source that did not change since its copy began
// (a changed source stays and its copy goes); then syncs each source folder once. One result per
// copy, in order: on failure the source stays.
std::vector<tessil::ErrorOr<void>> finish_moves(std::span<const PlacedCopy> placed);

// "<path>.nx-part": the temporary name of a copy that has not reached its destination yet.
std::filesystem::path part_path_of(const std::filesystem::path& destination);

} // namespace pairwick
