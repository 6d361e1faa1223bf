#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/event_sink.h"

namespace pairwick {

struct AppState;

// What the scan needs of the application around it; each hook may be empty (the headless
// harness has no asset scope and no crash reporter).
struct ScanHooks {
    // Appends a line to the recent actions of the crash reporter.
    std::function<void(std::string)> record_action;
    // Lets the page load every file under the folder through the asset endpoint.
    std::function<void(const std::filesystem::path&)> allow_asset_folder;
};

// One scan as `start_scan` hands it to the driver.
struct ScanRequest {
    // Progress events go out here; it outlives the scan.
    EventSink* window{nullptr};
    std::shared_ptr<AppState> state;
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
