#pragma once

// The media server's access log: `nx_http.log` in the private temporary folder, one line per
// refused request, "{milliseconds since 1970} {event}". Above 1 MiB the log moves to
// `nx_http.log.bak` (replacing the older one) before the next line. Mode 0600: the lines name
// the user's files. Every error is ignored.

#include <filesystem>
#include <string_view>

namespace pairwick {

inline constexpr std::string_view kAccessLogName = "nx_http.log";
inline constexpr std::string_view kAccessLogBackupName = "nx_http.log.bak";

// Control characters of `event` are escaped, so a decoded path cannot forge a line.
void log_http(const std::filesystem::path& temp_dir, std::string_view event);

} // namespace pairwick
