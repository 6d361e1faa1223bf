#pragma once

#include <memory>

#include "commands/command_contract.h"
#include "scanner/scan_request.h"
#include "ipc/event_sink.h"
#include "tessil/json.h"
#include "tessil/result.h"
#include "tessil/runtime.h"

namespace pairwick {

struct AppState;

// `start_scan`: the whole scan through the driver; replies the groups as the JSON array of
// DuplicateGroup records, or the driver's error text unchanged. `window` outlives the scan.
tessil::Task<tessil::ErrorOr<tessil::Json>> start_scan_reply(std::shared_ptr<AppState> state,
                                                             EventSink& window, StartScanArgs args,
                                                             ScanHooks hooks);

// `recluster`: the last scan's rows grouped again under `threshold` on the blocking pool; "[]"
// before any scan. Never writes the catalogue nor the last scan.
tessil::Task<tessil::ErrorOr<tessil::Json>> recluster_reply(std::shared_ptr<AppState> state,
                                                            double threshold);

} // namespace pairwick
