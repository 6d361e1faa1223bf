#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/event_sink.h"
#include "tessil/json.h"
#include "tessil/result.h"

namespace pairwick {

inline constexpr char kScanProgressEvent[] = "scan-progress";
// Workers emit one "processing" event per this many files, and one at the last file.
inline constexpr uint64_t kProgressEveryFiles = 24;

// The "scan-progress" payload.
struct ScanProgress {
    uint64_t current{0};
    uint64_t total{0};
    std::string message_kind; // "indexing", "vectorizing", "processing" or "clustering"
    std::optional<std::string> path;

    tessil::Json to_json() const;
};

tessil::ErrorOr<void> emit_scan_progress(EventSink& sink, ScanProgress const& progress);

// Counts one finished file on the scan's shared counter and emits "processing" when the new
// count is a multiple of 24 or the total; emit errors are dropped.
void report_item_progress(EventSink& sink, std::atomic<uint64_t>& counter, uint64_t total,
                          std::string_view path);

// What the stage workers of one scan share to report their files.
struct ItemProgressReporter {
    EventSink* sink{nullptr};
    std::shared_ptr<std::atomic<uint64_t>> counter;
    uint64_t total{0};

    void report(std::string_view path) const { report_item_progress(*sink, *counter, total, path); }
};

} // namespace pairwick
