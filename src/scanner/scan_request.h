#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/event_sink.h"
#include "scanner/last_scan.h"
#include "tessil/poison_mutex.h"

namespace pairwick {

struct CatalogueDb;
class SiglipEngine;

// What a scan uses of the application around it: the catalogue, the engine, the scan's shared
// flags and the slot its result goes to.
struct ScanContext {
    std::shared_ptr<CatalogueDb> db;
    std::shared_ptr<SiglipEngine> engine;
    std::shared_ptr<std::atomic<bool>> scan_cancel;
    // Users report a poisoned slot as "last_scan mutex poisoned".
    std::shared_ptr<tessil::PoisonMutex<std::optional<LastScan>>> last_scan;
    std::shared_ptr<std::atomic<bool>> scan_running;
};

// What the scan needs of the application around it; each hook may be empty (the headless
// harness has no asset scope and no crash reporter).
struct ScanHooks {
    // Appends a line to the recent actions of the crash reporter.
    std::function<void(std::string)> record_action;
    // Lets the page load every file under the folder through the asset endpoint.
    std::function<void(const std::filesystem::path&)> allow_asset_folder;
    // Starts the background HLS prewarm of these videos; the scan does not wait for it.
    std::function<void(std::vector<std::string>)> prewarm_videos;
};

// One scan as `start_scan` hands it to the driver.
struct ScanRequest {
    // Progress events go out here; it outlives the scan.
    EventSink* window{nullptr};
    ScanContext context;
    std::string path_a;
    std::optional<std::string> path_b;
    std::optional<std::vector<std::string>> extra_paths;
    std::optional<std::vector<std::string>> ref_paths;
    bool scan_photos{false};
    bool scan_videos{false};
    bool scan_audio{false};
    bool scan_docs{false};
    bool scan_others{false};
    double threshold{0};
    ScanHooks hooks;
};

} // namespace pairwick
