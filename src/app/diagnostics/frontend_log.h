#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tessil/json.h"
#include "tessil/result.h"

namespace pairwick {

inline constexpr std::string_view kFrontendLogName = "video_debug.log";
inline constexpr std::string_view kFrontendLogBackupName = "video_debug.log.bak";
// A log larger than this is moved to the backup before the next record.
inline constexpr std::uint64_t kFrontendLogRotateBytes = 1'048'576;

// Milliseconds since the Unix epoch; 0 for a time before it.
std::uint64_t unix_millis(std::chrono::system_clock::time_point time);

// "[{millis}] {message}\n".
std::string frontend_log_record(std::uint64_t millis, std::string_view message);

// One front-end log call with the debug switch given: in debug mode echoes "[FE] " + record on
// standard error and appends the record to video_debug.log in `data_dir` (rotating it to
// video_debug.log.bak past 1 MiB); outside it does nothing. File failures are silent.
void append_frontend_log(const std::filesystem::path& data_dir, std::string_view message,
                         bool debug_enabled);

// The body of the IPC command `frontend_log` (argument `message` already read by the router):
// append_frontend_log under DebugLogEnabled; the reply is always JSON null.
tessil::ErrorOr<tessil::Json> frontend_log_command(const std::filesystem::path& data_dir,
                                                   std::string message);

} // namespace pairwick
