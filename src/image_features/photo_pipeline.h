#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/catalogue_row.h"
#include "onnx_engine/siglip_engine.h"
#include "tessil/poison_mutex.h"

namespace pairwick {

// Photos up to this size are read once, for both the digest and the decode.
inline constexpr uint64_t kMaxPhotoReadBytes = 104'857'600;
inline constexpr char kUnknownText[] = "Unknown";

// The analysis of one photo content, reused by later copies within the same scan.
struct SeenContentEntry {
    std::string resolution;
    std::optional<std::vector<std::vector<float>>> vectors;
    std::optional<std::vector<std::vector<uint8_t>>> dhashes;
    double sharpness{0};
};

// Content digest -> analysis, for one scan. A poisoned lock switches it off for the scan.
using SeenContentCache = tessil::PoisonMutex<std::unordered_map<std::string, SeenContentEntry>>;

// Digests whose analysis is under way, so that a copy analysed at the same time waits for the
// first analysis instead of repeating it.
class ContentInFlight {
  public:
    // The claim of one digest, given up when it is destroyed (after its analysis went into
    // `seen_content`, or failed).
    class Claim {
      public:
        Claim() = default;
        Claim(Claim&& other) noexcept;
        Claim& operator=(Claim&& other) noexcept;
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        ~Claim();

      private:
        friend class ContentInFlight;
        Claim(ContentInFlight* owner, std::string digest)
            : m_owner(owner), m_digest(std::move(digest)) {}
        void release();

        ContentInFlight* m_owner{nullptr};
        std::string m_digest;
    };

    // Waits while another worker holds `digest`, then claims it.
    Claim claim(const std::string& digest);

  private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    std::unordered_set<std::string> m_digests;
};

// Counters of one scan's photo stage, shared by every photo worker.
struct ScanTimings {
    SeenContentCache seen_content;
    ContentInFlight in_flight;
    std::atomic<uint64_t> copies_skipped{0};
    std::atomic<uint64_t> disk_hash_ns{0};
    std::atomic<uint64_t> decode_ns{0};
    std::atomic<uint64_t> features_ns{0};
    std::atomic<uint64_t> photos_processed{0};
};

// What every photo of one job shares.
struct PhotoJobContext {
    const std::atomic<bool>* cancel{nullptr};
    std::shared_ptr<SiglipEngine> engine;
    std::shared_ptr<ScanTimings> timings;
    // Called with every finished photo's path, for the scan's progress events; may be empty.
    std::function<void(std::string_view path)> progress;
    // Called with every finished row on the worker that made it, in finishing order.
    std::function<void(const CatalogueRow&)> on_row;
};

// "[photo] decode failed for {path}: {reason}": a photo that could not be decoded,
// path and reason escaped onto one line.
std::string photo_failure_line(std::string_view path, std::string_view reason);

// One photo's row, or nothing when the scan was cancelled before it started.
std::optional<CatalogueRow> analyse_photo(const std::string& path, const PhotoJobContext& context);

// Every photo on the data-parallel pool; the rows in input order without the photos skipped
// after a cancel. Blocking: the photo stage runs it on the blocking pool.
std::vector<CatalogueRow> photo_job_task(const std::vector<std::string>& paths,
                                         const PhotoJobContext& context);

} // namespace pairwick
