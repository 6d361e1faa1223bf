#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "tessil/result.h"

namespace pairwick::testing {

// An AppState as start-up builds it, over a real catalogue file (vectors.db) in `data_dir`:
// fresh cancel and running flags, an empty last-scan slot, no engine. A scanner test takes
// its ScanContext from scan_context().
tessil::ErrorOr<std::shared_ptr<AppState>> app_state_in(const std::filesystem::path& data_dir,
                                                        std::string hls_base_url = {});

} // namespace pairwick::testing
