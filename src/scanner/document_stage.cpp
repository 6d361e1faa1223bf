/*
 * Runs the document work of a scan in two coroutines that start a blocking job and await its end.
 * One computes the fingerprints that reused rows lack and applies them once the job is over. The
 * other passes each row to a batch writer while the job runs and returns the full list afterwards.
 * Both jobs hold the shared cancel flag themselves.
 */
#include "scanner/document_stage.h"

#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "documents/document_analysis.h"
#include "documents/text_fingerprint.h"
#include "scanner/photo_stage.h"
#include "scanner/scan_progress.h"
#include "tessil/log.h"
#include "tessil/parallel.h"

namespace pairwick {

std::vector<TextFingerprintResult> text_fp_job_task(const std::vector<TextFingerprintJob>& jobs,
                                                    const std::atomic<bool>& cancel) {
    return tessil::parallel_filter_map(
        jobs, [&](const TextFingerprintJob& job) -> std::optional<TextFingerprintResult> {
            // Read once per file: a cancel skips the files not yet begun and keeps the
            // fingerprints already computed.
            if (cancel.load())
                return std::nullopt;
            auto fingerprint = pdf_text_fingerprint(job.path);
            if (fingerprint.is_error())
                return std::nullopt; // tried again at the next scan
            // The index ties the result to its row, since skipped files leave gaps: if the second
            // of three jobs fails, the second result belongs to the third job.
            return TextFingerprintResult{job.index, fingerprint.release_value()};
        });
}

tessil::Task<tessil::ErrorOr<void>>
run_text_fingerprint_pass(std::shared_ptr<CatalogueDb> db, ScanStageLists& lists,
                          std::shared_ptr<std::atomic<bool>> cancel) {
    if (lists.text_fingerprint_indices.empty())
        co_return tessil::ErrorOr<void>();
    // The job list is built in the capture, before the job starts, so the job itself does not
    // touch `lists`.
    auto job = tessil::spawn_blocking(
        [jobs = prepare_text_fingerprint_jobs(lists.text_fingerprint_indices, lists.reused_rows),
         cancel] { return text_fp_job_task(jobs, *cancel); });
    auto finished = co_await job.join();
    std::vector<TextFingerprintResult> results = CO_TRY(std::move(finished));
    apply_text_fingerprints(*db, lists, std::move(results));
    co_return tessil::ErrorOr<void>();
}

std::string document_stage_line(size_t stage_count, double seconds) {
    return fmt::format("[scan] docs: {} шт · {:.2f}s", stage_count, seconds);
}

tessil::Task<tessil::ErrorOr<std::vector<CatalogueRow>>> run_document_stage(StageInput input) {
    const auto started = std::chrono::steady_clock::now();
    const size_t stage_count = input.files.size();
    // Shared because the callback goes into the job with the context while this coroutine still
    // needs the writer for the flush.
    auto writer = std::make_shared<StageRowWriter>(input.db);
    DocumentJobContext context;
    context.cancel = input.cancel.get();
    context.engine = input.engine;
    context.progress = [reporter = ItemProgressReporter{input.window, input.counter, input.total}](
                           std::string_view path) { reporter.report(path); };
    context.on_row = [writer](const CatalogueRow& row) { writer->add(row); };
    // `cancel` rides along so that the flag outlives the job.
    auto job = tessil::spawn_blocking(
        [documents = std::move(input.files), context = std::move(context), cancel = input.cancel] {
            return document_job_task(documents, context);
        });
    auto finished = co_await job.join();
    // Flushed before the result is examined, so rows gathered before an abnormal end are written
    // too.
    writer->flush();
    std::vector<CatalogueRow> rows = CO_TRY(std::move(finished));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    tessil::log_error_line(document_stage_line(stage_count, seconds));
    co_return rows;
}

} // namespace pairwick
