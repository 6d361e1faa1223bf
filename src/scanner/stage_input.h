#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/catalogue_db.h"
#include "ipc/event_sink.h"
#include "onnx_engine/siglip_engine.h"

namespace pairwick {

// What one analysis stage of a scan works on: its files, and the handles all stages share.
struct StageInput {
    std::vector<std::string> files;
    EventSink* window{nullptr};
    std::shared_ptr<SiglipEngine> engine;
    // Files done so far across the scan's stages, out of `total`.
    std::shared_ptr<std::atomic<uint64_t>> counter;
    uint64_t total{0};
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<CatalogueDb> db;
};

} // namespace pairwick
