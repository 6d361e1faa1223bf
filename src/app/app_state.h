#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "scanner/scan_request.h"
#include "tessil/poison_mutex.h"

namespace pairwick {

// The one state object of the application: built once by the setup sequence and owned by the
// shell's managed-state table until the process ends. Fields 1 to 4 never change after
// registration and are read without locking; a task that outlives its command copies the
// shared members it needs.
struct AppState {
    std::filesystem::path data_dir;
    // http://127.0.0.1:{port}/{token} of the media server; empty when it did not start.
    std::string hls_base_url;
    std::shared_ptr<CatalogueDb> db;
    std::shared_ptr<SiglipEngine> engine;
    std::shared_ptr<std::atomic<bool>> scan_cancel;
    // Users report a poisoned slot as "last_scan mutex poisoned".
    std::shared_ptr<tessil::PoisonMutex<std::optional<LastScan>>> last_scan;
    std::shared_ptr<std::atomic<bool>> scan_running;

    ScanContext scan_context() const { return {db, engine, scan_cancel, last_scan, scan_running}; }
};

} // namespace pairwick
