#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/catalogue_db.h"
#include "db/catalogue_row.h"
#include "image_features/photo_pipeline.h"
#include "shell/event_sink.h"
#include "tessil/result.h"
#include "tessil/runtime.h"

namespace pairwick {

// The photo list as one job on the blocking pool; its files spread over the data-parallel pool.
tessil::JoinHandle<std::vector<CatalogueRow>>
spawn_photo_job(std::vector<std::string> photos, EventSink& window,
                std::shared_ptr<SiglipEngine> engine,
                std::shared_ptr<std::atomic<uint64_t>> counter, uint64_t total,
                std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<ScanTimings> timings);

struct PhotoStageInput {
    std::vector<std::string> photos;
    EventSink* window{nullptr};
    std::shared_ptr<SiglipEngine> engine;
    std::shared_ptr<std::atomic<uint64_t>> counter;
    uint64_t total{0};
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<ScanTimings> timings;
    std::shared_ptr<CatalogueDb> db;
};

// Runs the photo job, writes its rows in one batch (a failed write is ignored) and logs the
// stage lines. Fails only when the job ends abnormally, with the runtime's description.
tessil::Task<tessil::ErrorOr<std::vector<CatalogueRow>>> run_photo_stage(PhotoStageInput input);

// "[scan] photos: ..." for `processed` of `stage_count` photos in `seconds`.
std::string photo_stage_line(uint64_t processed, size_t stage_count, double seconds);
// "[scan] стадии (средн. на файл): ..." from the job's counters.
std::string photo_averages_line(const ScanTimings& timings);

} // namespace pairwick
