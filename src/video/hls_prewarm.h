#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tessil/runtime.h"
#include "video/hls_stream.h"

namespace pairwick {

inline constexpr int32_t kPrewarmWidth = 480;
// Longer videos are left to the page's own starts.
inline constexpr double kPrewarmLongestSeconds = 300;
inline constexpr std::chrono::milliseconds kPrewarmPause{500};
inline constexpr size_t kPrewarmSlots = 2;
// A prewarm starts a transcode only while this many transcode slots are free, so that one
// stays for the user's own requests.
inline constexpr size_t kPrewarmFreeSlotsNeeded = 2;

// `PrewarmSlots`: one permit per running prewarm transcode. Made on first use, never closed.
tessil::AsyncSemaphore& prewarm_slots();

// The catalogued videos among `paths` whose duration is in (0, 300] s, shortest first (equal
// durations in the given order). A path without a row, or whose lookup fails, is left out.
// Blocks for one query per path.
std::vector<std::string> prewarm_candidates(CatalogueDb& db, const std::vector<std::string>& paths);

// Encodes the candidates among `paths` at width 480 in the background, two at a time, each
// waiting while `scan_running` (none: never) or the mosaic-active flag is set, and only when at
// least two transcode slots are free then (else that video is left out). Reaps finished encoders
// first. Reports nothing.
tessil::Task<void> prewarm_hls(HlsContext context, std::shared_ptr<std::atomic<bool>> scan_running,
                               std::vector<std::string> paths);

// prewarm_hls as a task of its own, which nobody waits for.
void spawn_hls_prewarm(HlsContext context, std::shared_ptr<std::atomic<bool>> scan_running,
                       std::vector<std::string> paths);

} // namespace pairwick
