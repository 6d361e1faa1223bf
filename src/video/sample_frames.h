#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/catalogue_row.h"
#include "onnx_engine/siglip_engine.h"
#include "tessil/result.h"
#include "tessil/runtime.h"

namespace pairwick {

// Single-frame grabs running at once across the process (sample frames and slideshow frames).
inline constexpr size_t kFrameJobSlots = 8;
// Frame jobs are started and awaited this many at a time.
inline constexpr size_t kFrameJobBatch = 8;
// Where a video is sampled, as fractions of its duration.
inline constexpr std::array<double, 4> kSamplePoints{0.2, 0.4, 0.6, 0.8};
// Videos no longer than this are not sampled.
inline constexpr double kMinSampledSeconds = 0.1;
inline constexpr std::chrono::seconds kFrameGrabTimeout{30};
inline constexpr char kSampleFramePrefix[] = "nx_sample_";

// `FrameJobSlots`: made on first use, never closed.
tessil::AsyncSemaphore& frame_job_slots();

// A seek time as ffmpeg is given it: seconds with exactly three decimals ("12.000").
std::string seek_text(double seconds);

// Where a grab's "-ss" goes: before the input, a fast seek from the keyframe before it; after
// the input, decoding from the start, which also finds frames that a fast seek misses.
enum class SeekPlacement { BeforeInput, AfterInput };

// The arguments of a one-frame grab, both paths given as "file:" arguments: a fast seek before
// the input (or the seek after it), one decoding thread, the stored rotation applied
// ("-autorotate 1"), then with a filter "-vf filter -q:v 2", without one "-f image2", and
// "-update 1 -y output".
std::vector<std::string>
build_frame_grab_args(std::string_view input, std::string_view output, std::string_view seek,
                      std::optional<std::string_view> filter,
                      SeekPlacement placement = SeekPlacement::BeforeInput);

// Grabs frame `index` (from 0) at `seconds` into `output` (scaled to 480 wide) under a
// FrameJobSlots permit; the output path, or "sample frame {i+1} (t={:.1}) failed". A grab that
// ends well but writes no frame is made once more with the seek after the input, and, when
// that writes none either (a position past the last frame), at 0 s. A failed grab leaves no
// file behind.
tessil::Task<tessil::ErrorOr<std::string>>
extract_sample_frame(std::string input, std::string output, double seconds, size_t index);

// Frame grab `job(i)` for every i below `count`, started kFrameJobBatch at a time, each batch
// awaited as a whole; the paths of the grabs that worked, sorted.
tessil::Task<std::vector<std::string>>
run_frame_job_batches(size_t count,
                      std::function<tessil::Task<tessil::ErrorOr<std::string>>(size_t)> job);

// The frames of `seek_times` as `prefix` + "0001.jpg", ..., grabbed concurrently in batches of
// kFrameJobBatch; the paths of the grabs that worked, in order, or "No sample frames
// extracted" (also "Invalid video path" for a path that is not UTF-8).
tessil::Task<tessil::ErrorOr<std::vector<std::string>>>
run_sample_frame_jobs(std::string path, std::vector<double> seek_times, std::string prefix);

// The private temporary folder + "nx_sample_" + a fresh version 4 UUID + "_".
tessil::ErrorOr<std::string> new_sample_frame_prefix();

// The catalogue row of one video: size, time, quick digest, the probe's facts and, for a video
// longer than 0.1 s, the embeddings, difference hashes and sharpness of four frames taken at
// 20, 40, 60 and 80 % of its duration. Never fails: what cannot be learnt keeps its default
// ("Unknown", 0, no vectors), and a video that cannot be read or sampled gets one
// "[video] ..." line on standard error naming the file and the reason. The frame files are
// always deleted.
tessil::Task<CatalogueRow> analyse_video(std::string path, std::shared_ptr<SiglipEngine> engine);

} // namespace pairwick
