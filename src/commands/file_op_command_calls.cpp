/*
 * Adapts the file-operation commands to the common task signature: each coroutine reads the state,
 * then the arguments, and awaits the real command. Since the state is read first, a call made
 * before it is registered gets that error even if its arguments are bad too. The call and host are
 * references, so they must outlive the task.
 */
#include "commands/file_op_command_calls.h"

#include "commands/command_contract.h"
#include "commands/file_op_commands.h"

namespace pairwick {

using tessil::ErrorOr;
using tessil::Json;

tessil::Task<ErrorOr<Json>> delete_files_call(const CommandCall& call, CommandHost& host) {
    auto state = CO_TRY(read_state_arg(call, host));
    auto files = CO_TRY(read_file_list_args(call));
    auto task = delete_files_command(std::move(state), std::move(files), DeleteMode::Trash);
    co_return co_await std::move(task);
}

tessil::Task<ErrorOr<Json>> delete_files_permanent_call(const CommandCall& call,
                                                        CommandHost& host) {
    auto state = CO_TRY(read_state_arg(call, host));
    auto files = CO_TRY(read_file_list_args(call));
    // The mode is all that sets this apart from delete_files_call.
    auto task = delete_files_command(std::move(state), std::move(files), DeleteMode::Permanent);
    co_return co_await std::move(task);
}

tessil::Task<ErrorOr<Json>> move_files_call(const CommandCall& call, CommandHost& host) {
    auto state = CO_TRY(read_state_arg(call, host));
    auto args = CO_TRY(read_move_files_args(call));
    auto task =
        move_files_command(std::move(state), std::move(args.files), std::move(args.dest_dir));
    co_return co_await std::move(task);
}

} // namespace pairwick
