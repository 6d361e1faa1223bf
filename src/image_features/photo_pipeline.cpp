#include "image_features/photo_pipeline.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "db/catalogue_statements.h"
#include "files/digests.h"
#include "files/file_reader.h"
#include "files/path_text.h"
#include "image_features/embedding_queue.h"
#include "image_features/image_decoding.h"
#include "image_features/image_features.h"
#include "tessil/blake3.h"
#include "tessil/log.h"
#include "tessil/parallel.h"
#include "tessil/text.h"

namespace pairwick {

namespace {

using Clock = std::chrono::steady_clock;

void add_elapsed(std::atomic<uint64_t>& counter, Clock::time_point start) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    counter.fetch_add(elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0, std::memory_order_relaxed);
}

// Text after the last dot of the name, lower-cased (ASCII is all the "heic" test needs).
std::string extension_of(const std::string& path) {
    auto extension = raw_extension_of(path);
    std::string lower(extension.value_or(""));
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// Photos embedded by one run of the model: the run reads the model's weights once for both, and
// on the CPU kernels a run of two gives each photo the vector that a run of one gives it (from
// four on, the last bits differ).
constexpr size_t kPhotosPerRun = 2;

// Photos being prepared or waiting for their embedding, per session: enough that a session
// finds its next run ready, few enough that decoding stays only a little ahead.
constexpr size_t kEmbeddingQueuePerSession = 2 * kPhotosPerRun;
// The same while the sessions are being created (about 2 s each, one at a time): the workers
// decode and measure ahead meanwhile; a waiting photo holds its model input, about 0.6 MB.
constexpr size_t kLoadingQueuePerSession = 32;

// One photo between its preparation and its row: read, digested, and, unless its content was
// seen, decoded and measured with its model input made.
struct PhotoWork {
    std::string path;
    FileSizeAndMtime stat;
    std::string digest;
    SeenContentEntry analysis{.resolution = kUnknownText};
    // Present while the photo waits for its embedding.
    std::optional<MeasuredImage> measured;
    // Held from the decode until the analysis is offered to later copies.
    ContentInFlight::Claim claim;
};

} // namespace

std::string photo_failure_line(std::string_view path, std::string_view reason) {
    return fmt::format("[photo] decode failed for {}: {}", tessil::escape_text(lossy_utf8(path)),
                       tessil::escape_text(reason));
}

namespace {

// The analysis of an earlier copy of `work`'s content, when one is known.
bool take_seen_analysis(PhotoWork& work, ScanTimings& timings) {
    auto seen = timings.seen_content.lock();
    if (seen.was_poisoned())
        return false;
    auto it = seen->find(work.digest);
    if (it == seen->end())
        return false;
    work.analysis = it->second;
    timings.copies_skipped.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Everything up to the embedding; nothing when the scan was cancelled before the photo started.
std::optional<PhotoWork> prepare_photo(const std::string& path, const PhotoJobContext& context) {
    if (context.cancel && context.cancel->load())
        return std::nullopt;
    ScanTimings& timings = *context.timings;
    PhotoWork work{.path = path, .stat = file_size_and_mtime(path)};
    const std::string extension = extension_of(path);

    auto disk_start = Clock::now();
    std::optional<std::vector<std::byte>> bytes;
    if (work.stat.size <= kMaxPhotoReadBytes && extension != "heic") {
        // Opened without blocking and only as a regular file: a file swapped for a FIFO or a
        // device since the walk must not stall a worker. One that changed size since its size
        // was taken is digested as it is now.
        auto read = read_regular_file(path, kMaxPhotoReadBytes);
        if (!read.is_error() && read.value().size() == work.stat.size)
            bytes = read.release_value();
    }
    if (bytes)
        work.digest = tessil::blake3_hex(std::span<const std::byte>(*bytes));
    else
        work.digest = content_hash(path).value_or("");
    add_elapsed(timings.disk_hash_ns, disk_start);
    timings.photos_processed.fetch_add(1, std::memory_order_relaxed);

    if (!work.digest.empty()) {
        if (take_seen_analysis(work, timings))
            return work;
        // A copy being analysed by another worker: its analysis is waited for, and taken
        // when it succeeded.
        work.claim = timings.in_flight.claim(work.digest);
        if (take_seen_analysis(work, timings)) {
            work.claim = {};
            return work;
        }
    }

    auto decode_start = Clock::now();
    tessil::ErrorOr<DecodedImage> decoded =
        bytes                 ? decode_image_bytes_oriented(*bytes, DecodeSize::Analysis)
        : extension == "heic" ? decode_heic_image(path, DecodeSize::Analysis)
                              : decode_image_file_oriented(path, DecodeSize::Analysis);
    bytes.reset();
    add_elapsed(timings.decode_ns, decode_start);
    if (decoded.is_error())
        tessil::log_error_line(photo_failure_line(path, decoded.error().text()));
    if (!decoded.is_error()) {
        const DecodedImage& image = decoded.value();
        work.analysis.resolution = fmt::format("{}x{}", image.width, image.height);
        auto features_start = Clock::now();
        work.measured = measure_image(image.pixels);
        add_elapsed(timings.features_ns, features_start);
    }
    return work;
}

// The embeddings of photos that wait for one, in one run of the model where it takes batches;
// their analyses are then offered to later copies.
void embed_photos(std::span<PhotoWork* const> works, const PhotoJobContext& context) {
    std::vector<PhotoWork*> waiting;
    std::vector<const MeasuredImage*> measured;
    for (PhotoWork* work : works) {
        if (work->measured) {
            waiting.push_back(work);
            measured.push_back(&*work->measured);
        }
    }
    if (waiting.empty())
        return;
    auto features_start = Clock::now();
    std::vector<std::optional<std::vector<EmbeddingVector>>> vectors =
        embed_measured_images(*context.engine, measured);
    add_elapsed(context.timings->features_ns, features_start);
    for (size_t i = 0; i < waiting.size(); ++i) {
        PhotoWork& work = *waiting[i];
        work.analysis.vectors = std::move(vectors[i]);
        work.analysis.dhashes = std::vector<std::vector<uint8_t>>{
            std::vector<uint8_t>(work.measured->dhash.begin(), work.measured->dhash.end())};
        work.analysis.sharpness = work.measured->sharpness;
        work.measured.reset();
        if (work.analysis.vectors && !work.digest.empty()) {
            auto seen = context.timings->seen_content.lock();
            if (!seen.was_poisoned())
                seen->try_emplace(work.digest, work.analysis);
        }
    }
}

// The finished photo's row, reported to the progress.
CatalogueRow photo_row(PhotoWork work, const PhotoJobContext& context) {
    CatalogueRow row;
    row.path = lossy_utf8(work.path);
    row.size = work.stat.size;
    row.mtime = work.stat.mtime;
    row.phash = std::move(work.digest);
    row.resolution = std::move(work.analysis.resolution);
    row.duration = 0;
    row.codec = kUnknownText;
    row.sharpness = work.analysis.sharpness;
    row.fps = 0;
    row.vectors = std::move(work.analysis.vectors);
    row.dhashes = std::move(work.analysis.dhashes);
    row.last_scan = now_unix_seconds();
    row.similarity = 0;
    if (context.progress)
        context.progress(row.path);
    return row;
}

} // namespace

ContentInFlight::Claim::Claim(Claim&& other) noexcept
    : m_owner(std::exchange(other.m_owner, nullptr)), m_digest(std::move(other.m_digest)) {}

ContentInFlight::Claim& ContentInFlight::Claim::operator=(Claim&& other) noexcept {
    if (this != &other) {
        release();
        m_owner = std::exchange(other.m_owner, nullptr);
        m_digest = std::move(other.m_digest);
    }
    return *this;
}

ContentInFlight::Claim::~Claim() {
    release();
}

void ContentInFlight::Claim::release() {
    if (!m_owner)
        return;
    {
        std::lock_guard lock(m_owner->m_mutex);
        m_owner->m_digests.erase(m_digest);
    }
    m_owner->m_released.notify_all();
    m_owner = nullptr;
}

ContentInFlight::Claim ContentInFlight::claim(const std::string& digest) {
    std::unique_lock lock(m_mutex);
    m_released.wait(lock, [&] { return !m_digests.contains(digest); });
    m_digests.insert(digest);
    return Claim(this, digest);
}

std::optional<CatalogueRow> analyse_photo(const std::string& path, const PhotoJobContext& context) {
    std::optional<PhotoWork> work = prepare_photo(path, context);
    if (!work)
        return std::nullopt;
    PhotoWork* const works[] = {&*work};
    embed_photos(works, context);
    return photo_row(std::move(*work), context);
}

std::vector<CatalogueRow> photo_job_task(const std::vector<std::string>& paths,
                                         const PhotoJobContext& context) {
    std::vector<std::optional<CatalogueRow>> results(paths.size());
    // One thread per session runs the model while the data-parallel pool decodes and measures
    // the next photos: no worker waits for a busy session, and no session waits for a decode
    // that could have run while it worked.
    const size_t sessions = context.engine ? std::max<size_t>(context.engine->slot_count(), 1) : 1;
    EmbeddingQueue<PhotoWork> queue(kEmbeddingQueuePerSession * sessions,
                                    kLoadingQueuePerSession * sessions, context.engine.get());
    {
        Embedders<PhotoWork> embedders(sessions, kPhotosPerRun, queue,
                                       [&](std::vector<EmbeddingQueue<PhotoWork>::Item>& items) {
                                           std::vector<PhotoWork*> works;
                                           for (auto& item : items)
                                               works.push_back(&item.second);
                                           embed_photos(works, context);
                                           for (auto& item : items) {
                                               CatalogueRow row =
                                                   photo_row(std::move(item.second), context);
                                               if (context.on_row)
                                                   context.on_row(row);
                                               results[item.first] = std::move(row);
                                           }
                                       });
        std::vector<size_t> indices(paths.size());
        for (size_t i = 0; i < indices.size(); ++i)
            indices[i] = i;
        tessil::parallel_for_each(indices, [&](size_t i) {
            if (!queue.take_place())
                return;
            EmbeddingQueue<PhotoWork>::Place place(queue);
            std::optional<PhotoWork> work = prepare_photo(paths[i], context);
            if (work && work->measured) {
                place.push({i, std::move(*work)});
                return;
            }
            if (!work)
                return;
            CatalogueRow row = photo_row(std::move(*work), context);
            if (context.on_row)
                context.on_row(row);
            results[i] = std::move(row);
        });
        embedders.finish();
        embedders.rethrow_failure();
    }
    std::vector<CatalogueRow> rows;
    rows.reserve(results.size());
    for (auto& result : results) {
        if (result)
            rows.push_back(std::move(*result));
    }
    return rows;
}

} // namespace pairwick
