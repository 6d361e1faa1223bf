#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "tessil/result.h"
#include "tessil/runtime.h"

namespace pairwick {

inline constexpr size_t kPosterSlots = 2;
inline constexpr char kPosterCacheFolder[] = "poster_cache";
// Where a poster is taken; a clip shorter than that is taken at its start.
inline constexpr double kPosterSeconds = 1.0;

// `PosterSlots`: made on first use, never closed.
tessil::AsyncSemaphore& poster_slots();

// "nx_poster_{key}.jpg" in `poster_cache` of the data folder.
std::filesystem::path poster_file_path(const std::filesystem::path& data_dir,
                                       std::string_view video);

// The poster of `video` (an absolute path to a regular file), in `poster_cache` of `data_dir`:
// the cached JPEG when it is no older than the video, else the frame at 1 s (at 0 s for a
// clip shorter than that) grabbed under a PosterSlots permit into "nx_poster_{key}.part.jpg"
// and renamed. Concurrent requests for one video run one grab. Fails with "Invalid video
// path", "Invalid output path", the runner's text, "FFmpeg frame extraction timed out: {path}"
// or "FFmpeg frame extraction failed: {stderr}" (also when ffmpeg succeeded without writing a
// frame, and as "{path}: {system text}" for a path that names no regular file).
tessil::Task<tessil::ErrorOr<std::string>> make_video_poster(std::filesystem::path data_dir,
                                                             std::string video);

} // namespace pairwick
