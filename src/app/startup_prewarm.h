#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "db/catalogue_db.h"
#include "tessil/json.h"

namespace pairwick {

// The catalogue's videos worth a prewarm, in query order: rows with a positive duration and no
// audio print, whose file's status can be read and which the webview cannot play as they are.
// A poisoned reader lock or a failed query gives what was read so far (possibly nothing).
std::vector<std::string> catalogue_videos_to_prewarm(CatalogueDb& db);

// The start-up prewarm of the catalogue's videos: when there are any, starts it in the
// background with "hls_ready" going to `emit_ready` and logs how many.
void queue_startup_prewarm(const std::shared_ptr<AppState>& state,
                           std::function<void(const tessil::Json&)> emit_ready);

} // namespace pairwick
