/*
 * Turns PDF and CBZ documents into catalogue rows in two stages, so that rendering need not wait
 * for a model session. The first stage fills the row with file facts, size text, hashes and
 * sharpness, and leaves model inputs or one measured fall-back image. The second runs the model on
 * those and adds the vectors. A batch job runs the first stage on pool workers and hands results
 * through a bounded queue to embedding threads; the single-document calls run both stages in turn.
 * Failures travel as text beside the row, so an unreadable document still yields one.
 */
#include "documents/document_analysis.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "db/catalogue_statements.h"
#include "documents/discrete_pages.h"
#include "documents/pdf_stream_bounds.h"
#include "documents/pdfium_library.h"
#include "documents/text_fingerprint.h"
#include "files/digests.h"
#include "files/path_text.h"
#include "image_features/embedding_queue.h"
#include "image_features/image_decoding.h"
#include "image_features/image_features.h"
#include "image_features/image_libraries.h"
#include "image_features/image_measures.h"
#include "image_features/siglip_embedding.h"
#include "tessil/log.h"
#include "tessil/parallel.h"
#include "tessil/text.h"

namespace pairwick {

using tessil::Error;
using tessil::ErrorOr;
using vips::VImage;

namespace {

constexpr double kShortFractions[] = {0.0, 0.5, 1.0};
constexpr double kLongFractions[] = {0.15, 0.3, 0.5, 0.7, 0.85};

ErrorOr<std::string> cbz_size_text(const std::string& path) {
    CbzArchive archive = TRY(CbzArchive::open(path));
    if (archive.pages().empty())
        return Error("No image entries in CBZ archive");
    // Page 0 is the first in name order, not the first stored in the archive.
    CbzPageBytes page = TRY(archive.read_page(0));
    // The header holds the size: a giant first page is never decoded for it.
    start_image_libraries();
    try {
        // The image reads from the page's buffer without copying it, so `page` has to outlive
        // `header`.
        VImage header = VImage::new_from_buffer(page.bytes.data(), page.bytes.size(), "");
        return fmt::format("{}x{}", header.width(), header.height());
    } catch (const vips::VError& error) {
        return Error(vips_error_text(error));
    }
}

ErrorOr<std::string> pdf_first_page_size_text(const std::string& path) {
    // The lock is declared first so that it is destroyed last: page and document are closed while
    // it is still held.
    PdfiumLock lock = TRY(lock_pdfium());
    PdfDocument document = TRY(pdfium_load_document_from_file(lock, path));
    PdfPage page = TRY(PdfPage::load(document, 0));
    return pdf_size_text(page.size());
}

// The image a document without countable pages is measured by instead.
ErrorOr<VImage> fallback_image(const std::string& path) {
    std::string extension;
    switch (discrete_kind_of(path, &extension)) {
    case DiscreteKind::Cbz: {
        CbzArchive archive = TRY(CbzArchive::open(path));
        if (archive.pages().empty())
            return Error("No image entries in CBZ archive");
        CbzPageBytes page = TRY(archive.read_page(0));
        // The pixels are copied into their own memory before returning, because the page's bytes
        // and their place in the byte budget go when this scope ends.
        return TRY(decode_image_bytes(page.bytes, DecodeSize::Analysis)).pixels.copy_memory();
    }
    case DiscreteKind::Pdf: {
        PdfiumLock lock = TRY(lock_pdfium());
        PdfDocument document = TRY(pdfium_load_document_from_file(lock, path));
        PdfPage page = TRY(PdfPage::load(document, 0));
        // The render is finished under the lock; the caller measures the result after the lock is
        // released.
        return page.render(kFallbackRenderBox);
    }
    default:
        return Error::formatted("Unsupported document type: {}", extension);
    }
}

// Exactly three characters equal to "pdf" in any ASCII case.
bool has_pdf_extension(const std::string& path) {
    auto extension = raw_extension_of(path);
    if (!extension || extension->size() != 3)
        return false;
    std::string lower(*extension);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "pdf";
}

// Gathered over all sampled pages: one hash for each measured page, and the highest sharpness of
// them. Pages of sharpness 12, 40 and 7 give the document 40.
struct PageMeasures {
    std::vector<std::vector<uint8_t>> dhashes;
    double sharpness{0};
};

// Everything of a page but its embedding: the measures, and the model input kept for later.
ErrorOr<void> measure_page(const std::string& path, uint64_t index, PageMeasures& measures,
                           std::vector<std::vector<float>>& inputs) {
    std::vector<std::byte> jpeg = TRY(render_discrete_item(path, index, RenderBox::Thumbnail));
    DecodedImage decoded = TRY(decode_image_bytes(jpeg));
    try {
        const VImage image = scaled_for_analysis(decoded.pixels);
        const GreyMeasures grey = grey_measures(image);
        measures.sharpness = std::max(measures.sharpness, grey.sharpness);
        // The hash is stored before the model input is built, so there can be more hashes than
        // inputs and the two lists must not be matched by position.
        measures.dhashes.emplace_back(grey.dhash.begin(), grey.dhash.end());
        std::vector<float> input;
        input.reserve(kSiglipValuesPerImage);
        try {
            siglip_preprocess(image, input);
            inputs.push_back(std::move(input));
        } catch (const vips::VError&) {
            // As a failed embedding: the page keeps its measures without a vector.
        }
    } catch (const vips::VError& error) {
        // The pixels are in memory; only an allocation failure lands here: the page is skipped.
        return Error(vips_error_text(error));
    }
    return {};
}

// Whether the document's time is up; checked between steps only.
class DocumentClock {
  public:
    // Keeps a reference to the limits, which must outlive the clock. The time starts here, so the
    // clock is created before any work on the document.
    explicit DocumentClock(const DocumentLimits& limits)
        : m_limits(limits), m_started(limits.clock()) {}

    ErrorOr<void> check() const {
        // The limit itself still passes: with 30 s, a check at exactly 30 s goes on and a later
        // one fails.
        if (m_limits.clock() - m_started <= m_limits.time_limit)
            return {};
        return Error::formatted(
            "stopped after the time limit of {} s",
            std::chrono::duration_cast<std::chrono::seconds>(m_limits.time_limit).count());
    }

  private:
    const DocumentLimits& m_limits;
    const std::chrono::steady_clock::time_point m_started;
};

} // namespace

std::vector<uint64_t> page_sample(uint64_t page_count) {
    if (page_count == 0)
        return {};
    // Fractions apply to the last index, not the count. Ten pages give last = 9 and 1.35, 2.7,
    // 4.5, 6.3, 7.65, rounded to pages 1, 3, 5, 6 and 8, which leaves out the first and last page.
    const double last = static_cast<double>(page_count - 1);
    std::span<const double> fractions = page_count <= 3 ? std::span<const double>(kShortFractions)
                                                        : std::span<const double>(kLongFractions);
    std::vector<uint64_t> indices;
    for (double fraction : fractions)
        indices.push_back(
            std::min(static_cast<uint64_t>(std::round(last * fraction)), page_count - 1));
    // Short documents round several fractions to one page, and unique only drops neighbours, hence
    // the sort. Four pages give 0, 1, 2, 2, 3 and keep 0, 1, 2, 3; two pages give 0, 1, 1 and keep
    // 0, 1.
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    if (indices.size() > std::min<uint64_t>(page_count, kMaxSampledPages))
        indices.resize(std::min<uint64_t>(page_count, kMaxSampledPages));
    return indices;
}

std::string document_size_text(const std::string& path) {
    // Starts as an error so that kinds without a size reader take the same way out as a failed
    // read. The reason of a failure is dropped here.
    ErrorOr<std::string> text = Error(kDocumentResolutionFallback);
    switch (discrete_kind_of(path)) {
    case DiscreteKind::Cbz:
        text = cbz_size_text(path);
        break;
    case DiscreteKind::Pdf:
        text = pdf_first_page_size_text(path);
        break;
    default:
        break;
    }
    return text.is_error() ? std::string(kDocumentResolutionFallback) : text.release_value();
}

PreparedDocument prepare_document(const std::string& path, const DocumentLimits& limits) {
    const DocumentClock clock(limits);
    PreparedDocument prepared;
    AnalysedDocument& analysis = prepared.analysis;
    CatalogueRow& row = analysis.row;
    row.path = lossy_utf8(path);
    const FileSizeAndMtime stat = file_size_and_mtime(path);
    row.size = stat.size;
    row.mtime = stat.mtime;
    // A file that cannot be hashed gets an empty phash and the analysis goes on.
    row.phash = quick_file_hash(path).value_or("");
    row.codec = "Unknown";
    row.duration = 0;
    row.fps = 0;
    row.similarity = 0;
    row.sharpness = 0;
    // A stream bomb never reaches PDFium, which would hold it inflated.
    if (discrete_kind_of(path) == DiscreteKind::Pdf) {
        // Has to come before the size text, the first step that loads the document into PDFium.
        // The row returned here keeps the path, size, mtime and hash set above, and with no inputs
        // it has nothing to embed.
        if (auto bounded = check_pdf_stream_sizes(path); bounded.is_error()) {
            row.resolution = kDocumentResolutionFallback;
            row.last_scan = now_unix_seconds();
            analysis.failure = bounded.error().text();
            return prepared;
        }
    }
    row.resolution = document_size_text(path);

    // The first reason a step failed; the one reported when no page could be analysed.
    std::optional<std::string> failure;
    auto note = [&](const Error& error) {
        if (!failure)
            failure = error.text();
    };
    // On a timeout this also rewrites the row and drops what was kept for the model, so callers
    // only have to return. Hashes and sharpness gathered so far are still in the local `measures`
    // and so never reach the row.
    auto timed_out = [&]() -> bool {
        auto checked = clock.check();
        if (!checked.is_error())
            return false;
        // A document cut short gets the row of one that could not be read.
        row.resolution = kDocumentResolutionFallback;
        row.last_scan = now_unix_seconds();
        analysis.failure = checked.error().text();
        prepared.page_inputs.clear();
        prepared.fallback.reset();
        return true;
    };

    auto counted = discrete_item_count(path);
    if (counted.is_error())
        note(counted.error());
    // A failed count is treated like zero pages and leads to the fall-back image. If that image
    // can be measured, the noted count error is not reported.
    const uint64_t pages = counted.value_or(0);
    PageMeasures measures;
    if (pages > 0) {
        // A page that fails is noted and the next one is tried. When all sampled pages fail, the
        // fall-back image is not tried, since the count was above zero.
        for (uint64_t index : page_sample(pages)) {
            if (timed_out())
                return prepared;
            if (auto measured = measure_page(path, index, measures, prepared.page_inputs);
                measured.is_error())
                note(measured.error());
        }
    } else {
        if (timed_out())
            return prepared;
        if (auto image = fallback_image(path); image.is_error()) {
            note(image.error());
        } else {
            prepared.fallback = measure_image(image.value());
            measures.sharpness = prepared.fallback->sharpness;
            measures.dhashes.emplace_back(prepared.fallback->dhash.begin(),
                                          prepared.fallback->dhash.end());
        }
    }
    // The last time check. The measures may move into the row only after it, and a text
    // fingerprint that overruns the limit no longer costs the document its row.
    if (timed_out())
        return prepared;

    row.sharpness = measures.sharpness;
    // One measured page is enough for success: if four of five sampled pages fail, the row is kept
    // and no failure is reported.
    if (measures.dhashes.empty())
        analysis.failure = failure.value_or("no page could be analysed");
    if (!measures.dhashes.empty())
        row.dhashes = std::move(measures.dhashes);
    row.last_scan = now_unix_seconds();
    // Runs even when no page could be measured, so a failed row can still carry a fingerprint. An
    // error here leaves the field unset and is not noted.
    if (has_pdf_extension(path)) {
        if (auto fingerprint = pdf_text_fingerprint(path); !fingerprint.is_error())
            row.text_fp = fingerprint.release_value();
    }
    return prepared;
}

// Takes the document by value and moves the row out of it. Prepared documents hold either page
// inputs or a fall-back image, not both, so the assignment from the fall-back replaces no page
// vectors.
AnalysedDocument embed_prepared_document(PreparedDocument prepared, SiglipEngine& engine) {
    std::vector<std::vector<float>> vectors;
    for (const std::vector<float>& input : prepared.page_inputs) {
        auto vector = siglip_embed_input(engine, input);
        // A failed run leaves no gap: five inputs with the third failing give four vectors, so a
        // vector's position does not tell its page.
        if (!vector.is_error())
            vectors.push_back(vector.release_value());
    }
    if (prepared.fallback) {
        if (auto embedded = embed_measured_image(engine, *prepared.fallback))
            vectors = std::move(*embedded);
    }
    if (!vectors.empty())
        prepared.analysis.row.vectors = std::move(vectors);
    return std::move(prepared.analysis);
}

AnalysedDocument analyse_document_within(const std::string& path, SiglipEngine& engine,
                                         const DocumentLimits& limits) {
    return embed_prepared_document(prepare_document(path, limits), engine);
}

// Drops the failure reason; callers that need it use `analyse_document_within`.
CatalogueRow analyse_document(const std::string& path, SiglipEngine& engine,
                              const DocumentLimits& limits) {
    return analyse_document_within(path, engine, limits).row;
}

std::string document_failure_line(std::string_view path, std::string_view reason) {
    return fmt::format("[docs] analysis failed for {}: {}", tessil::escape_text(lossy_utf8(path)),
                       tessil::escape_text(reason));
}

namespace {

// Documents being prepared or waiting for their embeddings, per session; a waiting document
// holds the model inputs of up to five pages, about 3 MB. More while the sessions are being
// created, so that the workers render and measure ahead instead of waiting for them.
constexpr size_t kDocumentQueuePerSession = 2;
// At about 3 MB a document, this lets roughly 24 MB per session wait while the sessions load,
// against 6 MB afterwards.
constexpr size_t kLoadingDocumentQueuePerSession = 8;

} // namespace

std::vector<CatalogueRow> document_job_task(const std::vector<std::string>& paths,
                                            const DocumentJobContext& context) {
    // One slot per input, filled by whichever thread finishes that document. Threads write
    // different slots, so no lock is needed, and an empty slot marks a skipped document.
    std::vector<std::optional<CatalogueRow>> results(paths.size());
    // Called from pool workers and embedding threads at once, so both callbacks must cope with
    // concurrent calls. The row given to `on_row` is moved away right after, so the reference
    // holds only during the call.
    auto finish = [&](size_t index, AnalysedDocument analysis) {
        if (analysis.failure)
            tessil::log_error_line(document_failure_line(paths[index], *analysis.failure));
        CatalogueRow row = std::move(analysis.row);
        if (context.progress)
            context.progress(row.path);
        if (context.on_row)
            context.on_row(row);
        results[index] = std::move(row);
    };
    // The data-parallel pool renders and measures; one thread per session embeds, so that no
    // worker waits for a session that is still being created or busy.
    const size_t sessions = std::max<size_t>(context.engine->slot_count(), 1);
    EmbeddingQueue<PreparedDocument> queue(kDocumentQueuePerSession * sessions,
                                           kLoadingDocumentQueuePerSession * sessions,
                                           context.engine.get());
    {
        Embedders<PreparedDocument> embedders(
            sessions, 1, queue, [&](std::vector<EmbeddingQueue<PreparedDocument>::Item>& items) {
                for (auto& [index, prepared] : items)
                    finish(index, embed_prepared_document(std::move(prepared), *context.engine));
            });
        std::vector<size_t> indices(paths.size());
        for (size_t i = 0; i < indices.size(); ++i)
            indices[i] = i;
        tessil::parallel_for_each(indices, [&](size_t i) {
            // Looked at only before a document starts; one already being prepared is completed and
            // still gets its row.
            if (context.cancel && context.cancel->load())
                return;
            // The place is taken before preparing, not before pushing, so that documents in
            // preparation count against the limit on held model inputs.
            if (!queue.take_place())
                return;
            EmbeddingQueue<PreparedDocument>::Place place(queue);
            PreparedDocument prepared = prepare_document(paths[i], context.limits);
            // Documents with nothing to embed, such as those that timed out or failed on every
            // page, skip the queue and finish on this worker.
            if (!prepared.page_inputs.empty() || prepared.fallback) {
                place.push({i, std::move(prepared)});
                return;
            }
            finish(i, std::move(prepared.analysis));
        });
        // Comes after the parallel loop, when no worker can push any more. The results are read
        // only past this block, once the embedding threads are done with their slots.
        embedders.finish();
        embedders.rethrow_failure();
    }
    std::vector<CatalogueRow> rows;
    rows.reserve(results.size());
    // Closes the gaps and keeps the order: slots A, empty, C become rows A, C, so a row's index
    // need not match its path's index.
    for (auto& result : results)
        if (result)
            rows.push_back(std::move(*result));
    return rows;
}

} // namespace pairwick
