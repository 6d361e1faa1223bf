/*
 * Turns the state of a scan into an event for the page. The stage workers share one atomic
 * counter, so the figures sent run across the scan's stages.
 */
#include "scanner/scan_progress.h"

#include "files/path_text.h"

namespace pairwick {

namespace {

// The final normal component as text; "" for a root or a path ending in "..".
std::string final_component_text(std::string_view path) {
    auto name = last_name_of(path);
    if (!name)
        return {};
    return lossy_utf8(*name);
}

} // namespace

tessil::Json ScanProgress::to_json() const {
    tessil::Json json = tessil::Json::object();
    json["current"] = current;
    json["total"] = total;
    json["messageKind"] = message_kind;
    json["path"] = path ? tessil::Json(*path) : tessil::Json(nullptr);
    return json;
}

tessil::ErrorOr<void> emit_scan_progress(EventSink& sink, ScanProgress const& progress) {
    return sink.emit(kScanProgressEvent, progress.to_json());
}

void report_item_progress(EventSink& sink, std::atomic<uint64_t>& counter, uint64_t total,
                          std::string_view path) {
    // `fetch_add` gives the value before the addition, so the 1 is added again here; each
    // finishing file gets its own number.
    uint64_t const count = counter.fetch_add(1, std::memory_order_seq_cst) + 1;
    // With a total of 50, events go out at 24, 48 and 50.
    if (count != total && count % kProgressEveryFiles != 0)
        return;
    ScanProgress const progress{count, total, "processing", final_component_text(path)};
    (void)emit_scan_progress(sink, progress);
}

} // namespace pairwick
