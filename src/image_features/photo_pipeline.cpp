#include "image_features/photo_pipeline.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "db/catalogue_statements.h"
#include "files/digests.h"
#include "files/file_reader.h"
#include "files/path_text.h"
#include "image_features/image_decoding.h"
#include "image_features/image_features.h"
#include "tessil/blake3.h"
#include "tessil/parallel.h"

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

} // namespace

std::optional<CatalogueRow> analyse_photo(const std::string& path, const PhotoJobContext& context) {
    if (context.cancel && context.cancel->load())
        return std::nullopt;
    ScanTimings& timings = *context.timings;
    const FileSizeAndMtime stat = file_size_and_mtime(path);
    const std::string extension = extension_of(path);

    auto disk_start = Clock::now();
    std::optional<std::vector<std::byte>> bytes;
    std::string digest;
    if (stat.size <= kMaxPhotoReadBytes && extension != "heic") {
        // Opened without blocking and only as a regular file: a file swapped for a FIFO or a
        // device since the walk must not stall a worker. One that changed size since its size
        // was taken is digested as it is now.
        auto read = read_regular_file(path, kMaxPhotoReadBytes);
        if (!read.is_error() && read.value().size() == stat.size)
            bytes = read.release_value();
    }
    if (bytes)
        digest = tessil::blake3_hex(std::span<const std::byte>(*bytes));
    else
        digest = content_hash(path).value_or("");
    add_elapsed(timings.disk_hash_ns, disk_start);
    timings.photos_processed.fetch_add(1, std::memory_order_relaxed);

    SeenContentEntry analysis{.resolution = kUnknownText};
    bool reused = false;
    if (!digest.empty()) {
        auto seen = timings.seen_content.lock();
        if (!seen.was_poisoned()) {
            if (auto it = seen->find(digest); it != seen->end()) {
                analysis = it->second;
                reused = true;
                timings.copies_skipped.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }

    if (!reused) {
        auto decode_start = Clock::now();
        tessil::ErrorOr<DecodedImage> decoded =
            bytes                 ? decode_image_bytes_oriented(*bytes, DecodeSize::Analysis)
            : extension == "heic" ? decode_heic_image(path, DecodeSize::Analysis)
                                  : decode_image_file_oriented(path, DecodeSize::Analysis);
        bytes.reset();
        add_elapsed(timings.decode_ns, decode_start);
        if (!decoded.is_error()) {
            const DecodedImage& image = decoded.value();
            analysis.resolution = fmt::format("{}x{}", image.width, image.height);
            auto features_start = Clock::now();
            ImageFeatures features = image_features(image.pixels, *context.engine);
            add_elapsed(timings.features_ns, features_start);
            analysis.dhashes = std::vector<std::vector<uint8_t>>{
                std::vector<uint8_t>(features.dhash.begin(), features.dhash.end())};
            analysis.vectors = std::move(features.vectors);
            analysis.sharpness = features.sharpness;
            if (analysis.vectors && !digest.empty()) {
                auto seen = timings.seen_content.lock();
                if (!seen.was_poisoned())
                    seen->try_emplace(digest, analysis);
            }
        }
    }

    CatalogueRow row;
    row.path = lossy_utf8(path);
    row.size = stat.size;
    row.mtime = stat.mtime;
    row.phash = digest;
    row.resolution = std::move(analysis.resolution);
    row.duration = 0;
    row.codec = kUnknownText;
    row.sharpness = analysis.sharpness;
    row.fps = 0;
    row.vectors = std::move(analysis.vectors);
    row.dhashes = std::move(analysis.dhashes);
    row.last_scan = now_unix_seconds();
    row.similarity = 0;
    if (context.progress)
        context.progress(row.path);
    return row;
}

std::vector<CatalogueRow> photo_job_task(const std::vector<std::string>& paths,
                                         const PhotoJobContext& context) {
    std::vector<std::optional<CatalogueRow>> results =
        tessil::parallel_map(paths, [&](const std::string& path) {
            std::optional<CatalogueRow> row = analyse_photo(path, context);
            if (row && context.on_row)
                context.on_row(*row);
            return row;
        });
    std::vector<CatalogueRow> rows;
    rows.reserve(results.size());
    for (auto& result : results) {
        if (result)
            rows.push_back(std::move(*result));
    }
    return rows;
}

} // namespace pairwick
