#pragma once

namespace pairwick {

// True when one of the environment names switches debug mode on: exactly "NX_DEBUG_LOG" or
// "NX_QUIT_TEST", or any name beginning with "NX_PROBE_"; values are not looked at. `environment`
// is a null-terminated array of "NAME=value" entries (the form of `environ`).
bool debug_flag_from_environment(const char* const* environment);

// Scans the process environment (init_debug_flag's rule).
bool init_debug_flag();

// DebugLogEnabled: computed once per process, on first read.
bool debug_log_enabled();

} // namespace pairwick
