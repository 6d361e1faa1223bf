#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/catalogue_db.h"
#include "tessil/result.h"
#include "tessil/runtime.h"

namespace pairwick {

inline constexpr size_t kSlideshowMinFrames = 8;
inline constexpr size_t kSlideshowMaxFrames = 30;
inline constexpr std::chrono::seconds kSlideshowPassTimeout{300};
inline constexpr std::chrono::seconds kSoundTrackTimeout{300};

// The reply of `get_video_slideshow`.
struct SlideshowInfo {
    double duration{0};
    std::string resolution;
    std::vector<std::string> frames;
    std::optional<std::string> audio_path;
};

// round(duration / 3), halves away from zero, within 8 to 30; 8 for a negative or non-numeric
// quotient.
size_t slideshow_frame_count(double duration);

// The single pass's filter: "fps={count / duration, or count for 0.1 s and less, with five
// decimals},scale=640:-2".
std::string slideshow_filter(double duration, size_t count);

// Where the per-frame grabs seek: the middles of `count` equal steps of the duration (steps of
// 0.1 s when it is 0.1 s or less).
std::vector<double> slideshow_seek_times(double duration, size_t count);

// One grab of frame `index` (from 0) at `seek` into `output` under a FrameJobSlots permit,
// written under `part` and renamed; the output path, the runner's text or
// "Frame {index + 1} extraction failed".
tessil::Task<tessil::ErrorOr<std::string>> extract_slideshow_frame(std::string seek,
                                                                   std::string input,
                                                                   std::string output,
                                                                   std::string part, size_t index);

// The frames `prefix` + "0001.jpg" ... one grab each, in batches of 8 (parts named from
// `part_prefix`); the paths that were made, sorted, or "Failed to extract any slideshow frames"
// ("Invalid video path" for a path that is not UTF-8).
tessil::Task<tessil::ErrorOr<std::vector<std::string>>>
extract_slideshow_frames_individually(std::string path, double duration, size_t count,
                                      std::string prefix, std::string part_prefix);

// The slideshow of `path` (an absolute path to a regular file): the facts of the catalogue row
// (else the probe's), `count` frames 640 wide in the temporary folder as
// "nx_slideshow_{key}_0001.jpg" ... from one ffmpeg pass, else one grab per frame, else the
// video's poster in `data_dir` (when there is one); and the sound as "nx_audio_{key}.mp3" (none for
// a silent video). Frames and sound are written under names of their own and renamed when complete,
// so a killed run is never taken for a finished one; finished files no older than the video are
// reused.
tessil::Task<tessil::ErrorOr<SlideshowInfo>>
build_slideshow(CatalogueDb* db, std::optional<std::filesystem::path> data_dir, std::string path);

} // namespace pairwick
