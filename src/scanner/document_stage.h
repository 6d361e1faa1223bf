#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/catalogue_db.h"
#include "db/catalogue_row.h"
#include "ipc/event_sink.h"
#include "onnx_engine/siglip_engine.h"
#include "scanner/row_reuse.h"
#include "scanner/stage_input.h"
#include "tessil/result.h"
#include "tessil/runtime.h"

namespace pairwick {

// The fingerprints of reused PDFs stored without one, on the data-parallel pool: results in
// input order, only for the items whose fingerprint was computed. Blocking.
std::vector<TextFingerprintResult> text_fp_job_task(const std::vector<TextFingerprintJob>& jobs,
                                                    const std::atomic<bool>& cancel);

// Fingerprints the reused PDFs without one and writes those rows back with their old
// `last_scan`. Fails only when the job ends abnormally, with the runtime's description.
tessil::Task<tessil::ErrorOr<void>>
run_text_fingerprint_pass(std::shared_ptr<CatalogueDb> db, ScanStageLists& lists,
                          std::shared_ptr<std::atomic<bool>> cancel);

// Runs the document job, writes its rows in batches as they finish (a failed write is
// ignored) and logs "[scan] docs: ...". Fails only when the job ends abnormally.
tessil::Task<tessil::ErrorOr<std::vector<CatalogueRow>>> run_document_stage(StageInput input);

// "[scan] docs: {} шт · {:.2f}s".
std::string document_stage_line(size_t stage_count, double seconds);

} // namespace pairwick
