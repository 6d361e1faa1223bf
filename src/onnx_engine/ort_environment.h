#pragma once

#include <string>

#include <onnxruntime_c_api.h>

#include "tessil/result.h"

namespace pairwick {

// The API table version the engine is written against; newer runtimes still offer it.
inline constexpr uint32_t kOrtApiVersion = 24;

// The runtime's API table, or null when the loaded runtime is older than kOrtApiVersion.
const OrtApi* ort_api();

// Stores the settings of the process-wide environment (name "default") once; later calls
// keep the first settings.
void record_ort_environment();

// The process-wide environment, created from the recorded settings (or the defaults) the
// first time a session needs it. It lives until the process ends.
tessil::ErrorOr<OrtEnv*> shared_ort_environment();

// Takes ownership of a status: its message, or "" for success (null).
std::string take_ort_status_text(OrtStatus* status);

} // namespace pairwick
