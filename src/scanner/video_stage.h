#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/catalogue_db.h"
#include "db/catalogue_row.h"
#include "ipc/event_sink.h"
#include "onnx_engine/siglip_engine.h"
#include "scanner/stage_input.h"
#include "tessil/runtime.h"

namespace pairwick {

// Used for the worker count when the processor count cannot be read.
inline constexpr size_t kFallbackCoreCount = 4;

// Videos analysed at once for this much available memory and this many cores: the cores
// clamped to 2..6 up to 6 GiB, 4..10 up to 12 GiB, 6..16 above.
size_t video_worker_count(uint64_t available_bytes, size_t cores);

struct MemoryFigures {
    uint64_t available_bytes{0};
    uint64_t total_bytes{0};
};

// MemAvailable and MemTotal of /proc/meminfo, each lowered to the cgroup's memory.max (less
// what the cgroup already uses, for the available figure) when that is lower.
MemoryFigures read_memory_figures();

// The processors this process may run on (its affinity mask), kFallbackCoreCount when unknown.
size_t available_core_count();

// "[scan] Dynamic video scan: ..." for the figures and the worker count.
std::string video_concurrency_line(const MemoryFigures& memory, size_t cores, size_t workers);
// "[scan] videos: {} шт · {:.2}s · {:.2} файл/с".
std::string video_stage_line(size_t stage_count, double seconds);

// One video of the stage: waits for a permit of `slots`; gives nothing when the scan was
// cancelled by then, else the video's row (analyse_video) after counting it on the progress
// counter.
tessil::Task<std::optional<CatalogueRow>>
sample_video_frames(std::string path, std::shared_ptr<tessil::AsyncSemaphore> slots,
                    std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<SiglipEngine> engine,
                    EventSink* window, std::shared_ptr<std::atomic<uint64_t>> counter,
                    uint64_t total);

struct VideoStageResult {
    // In finishing order.
    std::vector<CatalogueRow> rows;
    // Videos left out because the scan was cancelled before their turn.
    size_t cancelled{0};
};

// Runs one task per video, at most the worker count at once, writes the rows as they come in
// batches (a failed write is ignored) and logs the stage lines. A task that ends abnormally
// loses its video only. `workers` overrides the count from memory and cores (benchmarks pin it).
tessil::Task<VideoStageResult> run_video_stage(StageInput input,
                                               std::optional<size_t> workers = std::nullopt);

} // namespace pairwick
