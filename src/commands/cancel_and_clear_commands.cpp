#include "commands/cancel_and_clear_commands.h"

#include "db/catalogue_statements.h"
#include "app/app_state.h"
#include "commands/blocking_command_job.h"
#include "commands/command_contract.h"

namespace pairwick {

using tessil::ErrorOr;
using tessil::Json;

tessil::Task<ErrorOr<Json>> cancel_scan_command(const CommandCall& call, CommandHost& host) {
    auto state = CO_TRY(read_state_arg(call, host));
    VERIFY(state->scan_cancel);
    state->scan_cancel->store(true, std::memory_order_seq_cst);
    co_return Json(nullptr);
}

tessil::Task<ErrorOr<Json>> clear_cache_command(const CommandCall& call, CommandHost& host) {
    auto state = CO_TRY(read_state_arg(call, host));
    VERIFY(state->db);
    // The writer may be held by a scan's upsert chunk: wait for it off the runtime's workers.
    auto task = run_blocking_command_job([db = state->db]() -> ErrorOr<Json> {
        TRY(catalogue_clear(*db));
        return Json(nullptr);
    });
    co_return co_await std::move(task);
}

} // namespace pairwick
