#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_args.h"
#include "commands/command_host.h"
#include "ipc/reply_value.h"
#include "scanner/scan_request.h"
#include "tessil/json.h"
#include "tessil/result.h"
#include "tessil/runtime.h"

namespace pairwick {

struct AppState;

// The scan request as the page sends it; the body adds what comes from the application.
struct StartScanArgs : ScanRequest {
    static constexpr std::tuple kKeys{
        ArgKey{"pathA", &StartScanArgs::path_a},
        ArgKey{"pathB", &StartScanArgs::path_b},
        ArgKey{"extraPaths", &StartScanArgs::extra_paths},
        ArgKey{"refPaths", &StartScanArgs::ref_paths},
        ArgKey{"scanPhotos", &StartScanArgs::scan_photos},
        ArgKey{"scanVideos", &StartScanArgs::scan_videos},
        ArgKey{"scanAudio", &StartScanArgs::scan_audio},
        ArgKey{"scanDocs", &StartScanArgs::scan_docs},
        ArgKey{"scanOthers", &StartScanArgs::scan_others},
        ArgKey{"threshold", &StartScanArgs::threshold},
    };
};

struct ReclusterArgs {
    double threshold{0};
    static constexpr std::tuple kKeys{ArgKey{"threshold", &ReclusterArgs::threshold}};
};

namespace commands {

// The whole scan through the driver; replies the groups as the JSON array of DuplicateGroup
// records (the records writer's text, unchanged), or the driver's error text unchanged. Events go
// to the host, which outlives the scan.
tessil::Task<tessil::ErrorOr<ReplyValue>> start_scan(std::shared_ptr<AppState> state,
                                                     StartScanArgs args, CommandHost& host);

// The last scan's rows grouped again under the threshold on the blocking pool; "[]" before any
// scan. Never writes the catalogue nor the last scan.
tessil::Task<tessil::ErrorOr<ReplyValue>> recluster(std::shared_ptr<AppState> state,
                                                    ReclusterArgs args);

// Raises the scan-cancel flag (sequentially consistent) and answers null at once; the scan
// notices it at its next check.
tessil::Task<tessil::ErrorOr<tessil::Json>> cancel_scan(std::shared_ptr<AppState> state);

// Deletes every catalogue row ("DB lock poisoned" or SQLite's text on failure); schema, file
// size, the last scan in memory, caches and journal stay as they are.
tessil::Task<tessil::ErrorOr<tessil::Json>> clear_cache(std::shared_ptr<AppState> state);

} // namespace commands

} // namespace pairwick
