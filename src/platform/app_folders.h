#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <sys/types.h>

#include "platform/product.h"
#include "tessil/result.h"

namespace pairwick {

// The user's home folder: HOME when it is an absolute path, else the password database entry;
// none when neither gives one.
std::optional<std::filesystem::path> home_dir();

// The per-application folders (XDG base directories, each joined with kBundleIdentifier).
// An XDG variable that is unset, empty or relative is ignored in favour of its default under the
// home folder; none when that default is needed and the home folder is unknown.
// Data: ${XDG_DATA_HOME:-~/.local/share}; logs: ${XDG_STATE_HOME:-~/.local/state};
// cache: ${XDG_CACHE_HOME:-~/.cache}. Nothing is created here.
std::optional<std::filesystem::path> app_data_dir();
std::optional<std::filesystem::path> app_log_dir();
std::optional<std::filesystem::path> app_cache_dir();

// The data folder the application works in: app_data_dir(), or the relative ./data when the
// home folder cannot be determined.
std::filesystem::path resolve_data_dir();

// Creates `folder` and its missing parents with mode 0700 (an existing folder is fine and keeps
// its mode).
tessil::ErrorOr<void> create_private_dirs(const std::filesystem::path& folder);

// The private per-user temporary folder, resolved once per process and used by every part of the
// program (asset scope, sweeps, HLS and media files): TMPDIR when set and not empty; else
// "<kProgramName>-<uid>" in the system temporary folder, created with mode 0700 and accepted
// only when lstat shows a directory owned by us that is not a link; else a fresh mkdtemp folder
// there. Never the shared system temporary folder itself.
tessil::ErrorOr<std::filesystem::path> temp_dir();

// The resolution behind temp_dir(), for a given TMPDIR value (null when unset), system temporary
// folder and user id. Not cached.
tessil::ErrorOr<std::filesystem::path>
resolve_temp_dir(const char* tmpdir_value, const std::filesystem::path& system_temp, uid_t uid);

} // namespace pairwick
