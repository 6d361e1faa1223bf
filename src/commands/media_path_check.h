#pragma once

#include <string_view>

#include "tessil/result.h"

namespace pairwick {

inline constexpr std::string_view kNotARegularFile = "NOT_A_REGULAR_FILE:";

// Accepts only an absolute path naming an existing regular file (links followed). Paths from
// the page go to ffmpeg and the file system, and ffmpeg reads "http:", "concat:" and other
// protocol prefixes as URLs; anything else is refused with "NOT_A_REGULAR_FILE:" and the path.
tessil::ErrorOr<void> check_regular_file_path(std::string_view path);

} // namespace pairwick
