/*
 * Turns a list of photo paths into catalogue rows on the blocking pool, while the same rows go to
 * the database in batches as workers finish them. The stage hands the job a row callback that
 * feeds a shared StageRowWriter, awaits the job, then flushes what the writer still holds before
 * it looks at the job's result. The timings are shared with the job and are read for the two log
 * lines once it has ended.
 */
#include "scanner/photo_stage.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "db/catalogue_statements.h"
#include "scanner/scan_progress.h"
#include "tessil/log.h"

namespace pairwick {

tessil::JoinHandle<std::vector<CatalogueRow>>
spawn_photo_job(std::vector<std::string> photos, EventSink& window,
                std::shared_ptr<SiglipEngine> engine,
                std::shared_ptr<std::atomic<uint64_t>> counter, uint64_t total,
                std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<ScanTimings> timings,
                std::function<void(const CatalogueRow&)> on_row) {
    PhotoJobContext context;
    context.cancel = cancel.get();
    context.engine = std::move(engine);
    context.timings = std::move(timings);
    // The reporter keeps a bare pointer to the window, so the sink must outlive the job; the
    // counter is shared and needs no such care.
    context.progress = [reporter = ItemProgressReporter{&window, std::move(counter), total}](
                           std::string_view path) { reporter.report(path); };
    context.on_row = std::move(on_row);
    // `cancel` rides along so that the flag outlives the job.
    return tessil::spawn_blocking(
        [photos = std::move(photos), context = std::move(context), cancel = std::move(cancel)] {
            return photo_job_task(photos, context);
        });
}

void StageRowWriter::add(const CatalogueRow& row) {
    // The batch is swapped out under the lock, which leaves `m_pending` empty for the next rows,
    // so each row lands in one batch. At 64 to a batch the 64th add takes all 64 and writes them
    // on its own thread.
    std::vector<CatalogueRow> full;
    {
        std::lock_guard lock(m_mutex);
        m_pending.push_back(row);
        if (m_pending.size() < m_batch_rows)
            return;
        full.swap(m_pending);
    }
    // Written outside the lock: the other workers go on collecting meanwhile.
    (void)catalogue_upsert_batch(*m_db, full);
}

// Takes a remainder smaller than a batch: 70 adds at 64 to a batch leave 6. A row added after the
// swap would wait for another flush, so call it once the workers are done.
void StageRowWriter::flush() {
    std::vector<CatalogueRow> rest;
    {
        std::lock_guard lock(m_mutex);
        rest.swap(m_pending);
    }
    if (!rest.empty())
        (void)catalogue_upsert_batch(*m_db, rest);
}

// The floor of a microsecond keeps the rate finite when no time was measured. 30 of 40 photos in 2
// s give 15.0 per second and the cancelled suffix.
std::string photo_stage_line(uint64_t processed, size_t stage_count, double seconds) {
    return fmt::format("[scan] photos: ОБРАБОТАНО {} из {} · {:.2f}s · {:.1f} файл/с{}", processed,
                       stage_count, seconds,
                       static_cast<double>(processed) / std::max(seconds, 0.000001),
                       processed < stage_count ? " (ОТМЕНЕНО — обработаны не все)" : "");
}

std::string photo_averages_line(const ScanTimings& timings) {
    // At least 1, so that a job that processed nothing does not divide by zero.
    const double q = static_cast<double>(std::max<uint64_t>(timings.photos_processed.load(), 1));
    const uint64_t copies = timings.copies_skipped.load();
    // 6,000,000,000 ns over 200 photos is 6000 ms / 200 = 30.0 ms each.
    auto per_file_ms = [q](uint64_t ns) { return static_cast<double>(ns) / 1000000.0 / q; };
    return fmt::format(
        "[scan] стадии (средн. на файл): диск+хэш {:.1f}ms · декод {:.1f}ms · "
        "резкость+dHash+инференс {:.1f}ms · копий пропущено {} ({}%)",
        per_file_ms(timings.disk_hash_ns.load()), per_file_ms(timings.decode_ns.load()),
        per_file_ms(timings.features_ns.load()), copies, static_cast<double>(copies) / q * 100.0);
}

tessil::Task<tessil::ErrorOr<std::vector<CatalogueRow>>>
run_photo_stage(StageInput input, std::shared_ptr<ScanTimings> timings) {
    const auto started = std::chrono::steady_clock::now();
    // Taken before the list is moved into the job.
    const size_t stage_count = input.files.size();
    auto writer = std::make_shared<StageRowWriter>(input.db);
    auto job = spawn_photo_job(std::move(input.files), *input.window, input.engine, input.counter,
                               input.total, input.cancel, timings,
                               [writer](const CatalogueRow& row) { writer->add(row); });
    auto finished = co_await job.join();
    // Comes before the job's result is unwrapped, so rows finished ahead of an abnormal end are
    // still written.
    auto flush = tessil::run_blocking([writer] { writer->flush(); });
    auto flushed = co_await std::move(flush);
    (void)flushed;
    std::vector<CatalogueRow> rows = CO_TRY(std::move(finished));

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    tessil::log_error_line(
        photo_stage_line(timings->photos_processed.load(), stage_count, seconds));
    tessil::log_error_line(photo_averages_line(*timings));
    co_return rows;
}

} // namespace pairwick
