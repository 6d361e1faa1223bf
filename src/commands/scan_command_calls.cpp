/*
 * Connects the two scan calls to their reply bodies. The state is read first, then the arguments,
 * and a failed read answers at once without starting any work. For a scan, two callbacks are set
 * up before everything is moved into the reply task, whose result is passed on unchanged.
 */
#include "commands/scan_command_calls.h"

#include "commands/command_contract.h"
#include "commands/command_host.h"
#include "app/diagnostics/crash_reporter.h"
#include "commands/scan_commands.h"

namespace pairwick {

using tessil::ErrorOr;
using tessil::Json;

tessil::Task<ErrorOr<Json>> start_scan_call(const CommandCall& call, CommandHost& host) {
    auto state = CO_TRY(read_state_arg(call, host));
    auto args = CO_TRY(read_start_scan_args(call));
    ScanHooks hooks;
    hooks.record_action = [](std::string text) { record_action(std::move(text)); };
    // The host outlives every command task it serves.
    hooks.allow_asset_folder = [&host](const std::filesystem::path& folder) {
        host.allow_asset_folder(folder);
    };
    auto task =
        start_scan_reply(std::move(state), host.events(), std::move(args), std::move(hooks));
    co_return co_await std::move(task);
}

// Needs the host only to read the state, and sets up no hooks.
tessil::Task<ErrorOr<Json>> recluster_call(const CommandCall& call, CommandHost& host) {
    auto state = CO_TRY(read_state_arg(call, host));
    auto threshold = CO_TRY(read_recluster_args(call));
    auto task = recluster_reply(std::move(state), threshold);
    co_return co_await std::move(task);
}

} // namespace pairwick
