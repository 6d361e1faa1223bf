#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/catalogue_row.h"
#include "image_features/image_features.h"
#include "onnx_engine/siglip_engine.h"

namespace pairwick {

inline constexpr char kDocumentResolutionFallback[] = "PDF/CBZ Document";
// The box the one fall-back image of a document without countable pages is rendered into.
inline constexpr uint32_t kFallbackRenderBox = 800;
inline constexpr size_t kMaxSampledPages = 5;

// The 0-based pages analysed of a document of `page_count` pages: 0, ½ and 1 of the last index
// up to 3 pages, else 0.15, 0.3, 0.5, 0.7 and 0.85; rounded half away from zero, no repeats.
std::vector<uint64_t> page_sample(uint64_t page_count);

// "{w}x{h}" of the document (the first CBZ image in pixels, the first PDF page in doubled
// points), or "PDF/CBZ Document" when that cannot be found.
std::string document_size_text(const std::string& path);

// How long one document may be analysed. The limit is checked between steps (pages, the
// fall-back image, the text fingerprint), never inside one: a document past it stops at the
// next step and gets a failed row. The embeddings come after the last step and are not counted:
// the wait for a session is no fault of the document.
inline constexpr std::chrono::seconds kDocumentTimeLimit{30};

struct DocumentLimits {
    std::chrono::steady_clock::duration time_limit{kDocumentTimeLimit};
    // The clock the limit is measured on; tests drive their own.
    std::function<std::chrono::steady_clock::time_point()> clock{&std::chrono::steady_clock::now};
};

// A document's row and, when no page of it could be analysed, why.
struct AnalysedDocument {
    CatalogueRow row;
    std::optional<std::string> failure;
};

// A document analysed but for its embeddings, which need a session: the model inputs of its
// measured pages in page order, or the measured fall-back image.
struct PreparedDocument {
    AnalysedDocument analysis;
    std::vector<std::vector<float>> page_inputs;
    std::optional<MeasuredImage> fallback;
};

// Everything of `analyse_document_within` that needs no session.
PreparedDocument prepare_document(const std::string& path, const DocumentLimits& limits);
// The embeddings of a prepared document: a page whose run fails keeps no vector; the fall-back
// image is tried twice.
AnalysedDocument embed_prepared_document(PreparedDocument prepared, SiglipEngine& engine);

// One PDF or CBZ as a catalogue row: sampled pages rendered as thumbnails and measured like
// photos, and a PDF's text fingerprint. Never fails: a failure leaves its fields at their
// fall-backs, and a document past its time limit gets the row of one that could not be read
// ("PDF/CBZ Document", no vectors, no hashes, no fingerprint). Each PDFium use takes the lock on
// its own, never while a page is measured.
AnalysedDocument analyse_document_within(const std::string& path, SiglipEngine& engine,
                                         const DocumentLimits& limits);
CatalogueRow analyse_document(const std::string& path, SiglipEngine& engine,
                              const DocumentLimits& limits = {});

// "[docs] analysis failed for {path}: {reason}": a document of which no page
// could be analysed, path and reason escaped onto one line.
std::string document_failure_line(std::string_view path, std::string_view reason);

// What every document of one job shares.
struct DocumentJobContext {
    const std::atomic<bool>* cancel{nullptr};
    std::shared_ptr<SiglipEngine> engine;
    // Called with every finished document's path, for the scan's progress events.
    std::function<void(std::string_view path)> progress;
    // Called with every finished row on the worker that made it.
    std::function<void(const CatalogueRow&)> on_row;
    DocumentLimits limits{};
};

// Every document on the data-parallel pool; the rows in input order without the documents
// skipped after a cancel, and one failure line for each document that could not be analysed.
// Blocking.
std::vector<CatalogueRow> document_job_task(const std::vector<std::string>& paths,
                                            const DocumentJobContext& context);

} // namespace pairwick
