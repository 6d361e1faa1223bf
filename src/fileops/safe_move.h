#pragma once

#include <filesystem>
#include <string_view>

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

// "<path>.nx-part": the temporary name of a copy that has not reached its destination yet.
std::filesystem::path part_path_of(const std::filesystem::path& destination);

} // namespace pairwick
