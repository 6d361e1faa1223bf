#pragma once

#include <filesystem>

#include "tessil/runtime.h"

namespace pairwick {

// True when the playlist exists, reads as UTF-8 text and mentions "EXTINF" anywhere (the
// encoder has listed its first segment). Reads on the blocking pool; never fails.
tessil::Task<bool> playlist_has_segment(std::filesystem::path playlist);

// Seconds the playlist lists: the sum of the numbers after "#EXTINF:" up to the first comma;
// a number that does not parse adds nothing; 0 when the file cannot be read as UTF-8 text.
// Reads on the calling thread (the file is small).
double playlist_duration(const std::filesystem::path& playlist);

} // namespace pairwick
