#pragma once

#include <filesystem>

#include "tessil/result.h"

namespace pairwick {

// Moves one path to the user's Trash (the freedesktop.org Trash: the home trash, or the
// volume's .Trash-$uid). A symbolic link is trashed itself, never its target. A failure is
// reported and the file stays where it is: there is no fallback to deleting it.
tessil::ErrorOr<void> move_to_trash(const std::filesystem::path& path);

} // namespace pairwick
