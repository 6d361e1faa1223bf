/*
 * Validates calls, then answers with an error text built from the command's own name. Three
 * handlers read the state and go through guarded_unavailable, which checks scope and file type in
 * a blocking job; the others read their arguments and in some cases check the path directly. The
 * first failing step decides the reply, so the order of the checks is visible to the caller.
 */
#include "commands/unavailable_commands.h"

#include <fmt/format.h>

#include "app/app_state.h"
#include "commands/blocking_command_job.h"
#include "commands/command_contract.h"
#include "commands/media_path_check.h"
#include "commands/path_scope_guard.h"
#include "scanner/last_scan.h"

namespace pairwick {

using tessil::ErrorOr;
using tessil::Json;

namespace {

// The scope guard over `paths`, then (when asked) the regular-file check of each, then the
// unavailable answer; off the runtime's workers, since the guard queries the catalogue.
tessil::Task<ErrorOr<Json>> guarded_unavailable(std::shared_ptr<AppState> state,
                                                std::string command, std::vector<std::string> paths,
                                                bool regular_files) {
    // Both pointers are dereferenced inside the job, so they are checked before it is created.
    VERIFY(state->db && state->last_scan);
    auto task = run_blocking_command_job([db = state->db, last_scan = state->last_scan,
                                          command = std::move(command), paths = std::move(paths),
                                          regular_files]() -> ErrorOr<Json> {
        // Scope is decided for the whole list first: a refused path is answered before any file is
        // looked at.
        TRY(check_paths_in_scope(*db, *last_scan, paths));
        if (regular_files) {
            // Stops at the first path that fails, so with two bad paths only the first is
            // reported.
            for (const std::string& path : paths)
                TRY(check_regular_file_path(path));
        }
        return tessil::Error(unavailable_text(command));
    });
    co_return co_await std::move(task);
}

} // namespace

std::string unavailable_text(std::string_view command) {
    // For "get_video_poster" this gives "get_video_poster is not available in this build".
    return fmt::format("{} is not available in this build", command);
}

tessil::Task<ErrorOr<Json>> get_discrete_metadata_command(const CommandCall& call,
                                                          CommandHost& host) {
    auto state = CO_TRY(read_state_arg(call, host));
    auto path = CO_TRY(read_path_args(call));
    std::vector<std::string> paths;
    paths.push_back(std::move(path));
    auto task = guarded_unavailable(state, call.command, std::move(paths), true);
    co_return co_await std::move(task);
}

tessil::Task<ErrorOr<Json>> get_discrete_frame_command(const CommandCall& call, CommandHost& host) {
    auto state = CO_TRY(read_state_arg(call, host));
    // Only the path is used further on, but reading the full set still refuses a call whose other
    // arguments are malformed.
    auto args = CO_TRY(read_discrete_frame_args(call));
    std::vector<std::string> paths;
    paths.push_back(std::move(args.path));
    auto task = guarded_unavailable(state, call.command, std::move(paths), true);
    co_return co_await std::move(task);
}

tessil::Task<ErrorOr<Json>> get_video_poster_command(const CommandCall& call, CommandHost& host) {
    auto state = CO_TRY(read_state_arg(call, host));
    auto path = CO_TRY(read_path_args(call));
    std::vector<std::string> paths;
    paths.push_back(std::move(path));
    auto task = guarded_unavailable(state, call.command, std::move(paths), true);
    co_return co_await std::move(task);
}

tessil::Task<ErrorOr<Json>> video_file_command(const CommandCall& call, CommandHost&) {
    auto path = CO_TRY(read_path_args(call));
    if (auto read5 = check_regular_file_path(path); read5.is_error())
        co_return read5.release_error();
    co_return tessil::Error(unavailable_text(call.command));
}

tessil::Task<ErrorOr<Json>> is_video_native_command(const CommandCall& call, CommandHost&) {
    auto path = CO_TRY(read_path_args(call));
    // A failed file check is a normal answer here, not an error as in video_file_command; a path
    // argument that cannot be read is still an error.
    if (check_regular_file_path(path).is_error())
        co_return Json(false);
    co_return tessil::Error(unavailable_text(call.command));
}

tessil::Task<ErrorOr<Json>> start_hls_stream_command(const CommandCall& call, CommandHost&) {
    auto args = CO_TRY(read_hls_start_args(call));
    if (auto read6 = check_regular_file_path(args.path); read6.is_error())
        co_return read6.release_error();
    co_return tessil::Error(unavailable_text(call.command));
}

// Reads the path only for its error and does not check the file, so a stop for a file that has
// since gone gets the unavailable text.
tessil::Task<ErrorOr<Json>> stop_hls_stream_command(const CommandCall& call, CommandHost&) {
    if (auto read7 = read_path_args(call); read7.is_error())
        co_return read7.release_error();
    co_return tessil::Error(unavailable_text(call.command));
}

tessil::Task<ErrorOr<Json>> composite_stream_command(const CommandCall& call, CommandHost&) {
    // The parsed values are dropped; only a failed read changes the answer.
    if (auto read8 = read_composite_stream_args(call); read8.is_error())
        co_return read8.release_error();
    co_return tessil::Error(unavailable_text(call.command));
}

// A plain function, not a coroutine: the result is complete on return, with nothing to await.
ErrorOr<Json> composite_layout_command(const CommandCall& call, CommandHost&) {
    TRY(read_composite_layout_args(call));
    return tessil::Error(unavailable_text(call.command));
}

} // namespace pairwick
