#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/catalogue_db.h"
#include "db/catalogue_row.h"
#include "image_features/photo_pipeline.h"
#include "ipc/event_sink.h"
#include "scanner/stage_input.h"
#include "tessil/result.h"
#include "tessil/runtime.h"

namespace pairwick {

// The photo list as one job on the blocking pool; its files spread over the data-parallel pool.
// `on_row`, when given, sees every finished row on the worker that made it.
tessil::JoinHandle<std::vector<CatalogueRow>>
spawn_photo_job(std::vector<std::string> photos, EventSink& window,
                std::shared_ptr<SiglipEngine> engine,
                std::shared_ptr<std::atomic<uint64_t>> counter, uint64_t total,
                std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<ScanTimings> timings,
                std::function<void(const CatalogueRow&)> on_row = {});

// Rows made by a stage's workers are written this many to a batch as they finish, so that a
// crash or a kill in the middle of a long stage keeps what was already analysed.
inline constexpr size_t kStageBatchRows = 64;

// Collects rows from many workers and writes each full batch at once; a failed write is
// ignored, as the stage's own write is.
class StageRowWriter {
  public:
    StageRowWriter(std::shared_ptr<CatalogueDb> db, size_t batch_rows = kStageBatchRows)
        : m_db(std::move(db)), m_batch_rows(batch_rows) {}

    void add(const CatalogueRow& row);
    // Writes what is left; the stage calls it before its cancel check.
    void flush();

  private:
    std::shared_ptr<CatalogueDb> m_db;
    size_t m_batch_rows;
    std::mutex m_mutex;
    std::vector<CatalogueRow> m_pending;
};

// Runs the photo job, writes its rows in batches as they finish (a failed write is ignored)
// and logs the stage lines. Fails only when the job ends abnormally, with the runtime's
// description.
tessil::Task<tessil::ErrorOr<std::vector<CatalogueRow>>>
run_photo_stage(StageInput input, std::shared_ptr<ScanTimings> timings);

// "[scan] photos: ..." for `processed` of `stage_count` photos in `seconds`.
std::string photo_stage_line(uint64_t processed, size_t stage_count, double seconds);
// "[scan] стадии (средн. на файл): ..." from the job's counters.
std::string photo_averages_line(const ScanTimings& timings);

} // namespace pairwick
