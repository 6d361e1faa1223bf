/*
 * Bodies of the commands that pick folders, reveal or canonicalise paths, log front-end messages,
 * report the newest version and answer probes. The pickers, the log and the version query hand
 * their work to tessil::run_blocking and await it, while show_in_folder and canonical_paths make
 * their file-system calls directly on the calling thread. Paths from the picker or realpath are
 * checked for UTF-8 before they enter a reply, because JSON text must be UTF-8.
 */
#include "commands/app_core_commands.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

#include "app/app_state.h"
#include "app/diagnostics/frontend_log.h"
#include "app/diagnostics/update_check.h"
#include "commands/path_scope_guard.h"
#include "commands/probe_commands.h"
#include "files/path_text.h"
#include "platform/reveal_in_file_manager.h"
#include "scanner/last_scan.h"
#include "tessil/panic.h"

namespace pairwick::commands {

using tessil::ErrorOr;
using tessil::Json;

tessil::Task<ErrorOr<Json>> select_folder(CommandHost& host) {
    // The job holds the host by reference, so the host must outlive the task.
    auto task = tessil::run_blocking([&host]() -> ErrorOr<Json> {
        auto chosen = TRY(host.pick_folder());
        // A cancelled dialog, a relative path and a non-UTF-8 path all answer null; only a failing
        // picker is an error.
        if (!chosen || !chosen->is_absolute() || !is_valid_utf8(chosen->native()))
            return Json(nullptr);
        return Json(chosen->native());
    });
    co_return co_await std::move(task);
}

tessil::Task<ErrorOr<Json>> select_folders(CommandHost& host) {
    auto task = tessil::run_blocking([&host]() -> ErrorOr<Json> {
        auto chosen = TRY(host.pick_folders());
        Json out = Json::array();
        for (const auto& folder : chosen) {
            // Unusable folders are dropped singly, so three chosen folders can give two entries.
            if (folder.is_absolute() && is_valid_utf8(folder.native()))
                out.push_back(folder.native());
        }
        return out;
    });
    co_return co_await std::move(task);
}

ErrorOr<Json> show_in_folder(std::shared_ptr<AppState> state, PathArgs args) {
    const std::string& path = args.path;
    VERIFY(state->db && state->last_scan);
    TRY(check_paths_in_scope(*state->db, *state->last_scan, {path}));
    struct stat st {};
    // c_str() ends at the first NUL, so "/a\0b" would otherwise be queried as "/a".
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0)
        return tessil::Error("NO_FILE");
    TRY(reveal_in_file_manager(path));
    return Json(nullptr);
}

ErrorOr<Json> canonical_paths(CanonicalPathsArgs args) {
    Json out = Json::array();
    for (const std::string& path : args.paths) {
        if (path.find('\0') != std::string::npos) {
            out.push_back(path);
            continue;
        }
        // With a null buffer realpath allocates the result, which must go back through free; it
        // gives null on failure. Every branch pushes one entry, so reply and request indexes
        // match.
        std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                             &std::free);
        if (resolved && is_valid_utf8(resolved.get()))
            out.push_back(std::string(resolved.get()));
        else
            out.push_back(path);
    }
    return out;
}

tessil::Task<ErrorOr<Json>> frontend_log(std::shared_ptr<AppState> state, FrontendLogArgs args) {
    auto task = tessil::run_blocking(
        [data_dir = state->data_dir, message = std::move(args.message)]() mutable {
            return frontend_log_command(data_dir, std::move(message));
        });
    co_return co_await std::move(task);
}

tessil::Task<ErrorOr<Json>> latest_version() {
    auto task = tessil::run_blocking([] { return latest_version_command(); });
    co_return co_await std::move(task);
}

tessil::Task<ErrorOr<Json>> probe(std::string_view command) {
    auto value = probe_command(command);
    // A name that probe_command does not know fails here instead of answering with an error.
    VERIFY(value.has_value());
    co_return std::move(*value);
}

} // namespace pairwick::commands
