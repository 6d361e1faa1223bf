#include "commands/app_core_commands.h"

#include "app/app_state.h"
#include "commands/blocking_command_job.h"
#include "commands/command_contract.h"
#include "app/diagnostics/frontend_log.h"
#include "commands/probe_commands.h"
#include "app/diagnostics/update_check.h"

namespace pairwick {

using tessil::ErrorOr;
using tessil::Json;

tessil::Task<ErrorOr<Json>> frontend_log_task(const CommandCall& call, CommandHost& host) {
    auto state = CO_TRY(read_state_arg(call, host));
    auto message = CO_TRY(read_frontend_log_args(call));
    auto task = run_blocking_command_job(
        [data_dir = state->data_dir, message = std::move(message)]() mutable {
            return frontend_log_command(data_dir, std::move(message));
        });
    co_return co_await std::move(task);
}

tessil::Task<ErrorOr<Json>> latest_version_task(const CommandCall&, CommandHost&) {
    auto task = run_blocking_command_job([] { return latest_version_command(); });
    co_return co_await std::move(task);
}

tessil::Task<ErrorOr<Json>> probe_task(const CommandCall& call, CommandHost&) {
    auto value = probe_command(call.command);
    VERIFY(value.has_value());
    co_return std::move(*value);
}

} // namespace pairwick
