#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_args.h"
#include "commands/command_host.h"
#include "tessil/json.h"
#include "tessil/result.h"
#include "tessil/runtime.h"

namespace pairwick {

struct AppState;

struct CanonicalPathsArgs {
    std::vector<std::string> paths;
    static constexpr std::tuple kKeys{ArgKey{"paths", &CanonicalPathsArgs::paths}};
};

struct FrontendLogArgs {
    std::string message;
    static constexpr std::tuple kKeys{ArgKey{"message", &FrontendLogArgs::message}};
};

namespace commands {

// The native picker for one folder, run on the blocking pool; the chosen folder's path, or
// null when cancelled.
tessil::Task<tessil::ErrorOr<tessil::Json>> select_folder(CommandHost& host);

// The picker for several folders; their paths in the picker's order, [] when cancelled.
tessil::Task<tessil::ErrorOr<tessil::Json>> select_folders(CommandHost& host);

// The scope guard, then "NO_FILE" when the path cannot be queried, then the file manager's
// reveal (not awaited).
tessil::ErrorOr<tessil::Json> show_in_folder(std::shared_ptr<AppState> state, PathArgs args);

// Each entry resolved to its canonical path when that works and is UTF-8, else as sent.
tessil::ErrorOr<tessil::Json> canonical_paths(CanonicalPathsArgs args);

// The front-end log; always null.
tessil::Task<tessil::ErrorOr<tessil::Json>> frontend_log(std::shared_ptr<AppState> state,
                                                         FrontendLogArgs args);

// The newest version from the update endpoint.
tessil::Task<tessil::ErrorOr<tessil::Json>> latest_version();

// Every probe_* command (members sent are ignored): the probe's value from the environment.
tessil::Task<tessil::ErrorOr<tessil::Json>> probe(std::string_view command);

} // namespace commands

} // namespace pairwick
