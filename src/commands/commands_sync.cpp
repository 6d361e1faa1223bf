/*
 * Holds the command bodies that run to completion on the calling thread, so whatever they wait
 * for, file system queries included, delays that thread. Two of them need the registered state;
 * canonical_paths_command works on its arguments alone and so also works before start-up registers
 * the state.
 */
#include "commands/commands_sync.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>

#include "app/app_state.h"
#include "commands/command_contract.h"
#include "commands/path_scope_guard.h"
#include "platform/reveal_in_file_manager.h"
#include "scanner/last_scan.h"
#include "files/path_text.h"
#include "tessil/panic.h"

namespace pairwick {

using tessil::ErrorOr;
using tessil::Json;

ErrorOr<Json> show_in_folder_command(const CommandCall& call, CommandHost& host) {
    auto state = TRY(read_state_arg(call, host));
    std::string path = TRY(read_path_args(call));
    VERIFY(state->db && state->last_scan);
    TRY(check_paths_in_scope(*state->db, *state->last_scan, {path}));
    struct stat st {};
    // stat() stops at the first NUL, so "a.txt\0b" would be queried as "a.txt"; such a path is
    // refused before the call.
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0)
        return tessil::Error("NO_FILE");
    TRY(reveal_in_file_manager(path));
    return Json(nullptr);
}

ErrorOr<Json> canonical_paths_command(const CommandCall& call, CommandHost&) {
    std::vector<std::string> paths = TRY(read_paths_args(call));
    Json out = Json::array();
    for (const std::string& path : paths) {
        if (path.find('\0') != std::string::npos) {
            out.push_back(path);
            continue;
        }
        // Given a null buffer, realpath() allocates the result with malloc, hence the free()
        // deleter. It returns null on failure, and the entry is then kept as sent, so the output
        // matches the input in length and order.
        std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                             &std::free);
        if (resolved && is_valid_utf8(resolved.get()))
            out.push_back(std::string(resolved.get()));
        else
            out.push_back(path);
    }
    return out;
}

ErrorOr<Json> get_hls_base_url_command(const CommandCall& call, CommandHost& host) {
    auto state = TRY(read_state_arg(call, host));
    return Json(state->hls_base_url);
}

} // namespace pairwick
