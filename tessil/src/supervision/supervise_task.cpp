/*
 * Spawns an operation as a task of its own, waits for it and records one line on how it ended, so
 * a failure becomes a message and does not reach the caller as an exception.
 */
#include "tessil/supervision.h"

#include <fmt/format.h>

namespace tessil {

Task<void> detail::supervise_task(std::string name, Task<void> operation, ActionRecorder record,
                                  std::function<void(JoinHandle<void>&)> on_spawned) {
    ErrorOr<void> outcome;
    {
        auto handle = spawn(std::move(operation));
        // Called before the join, while the task may still be running.
        if (on_spawned)
            on_spawned(handle);
        outcome = co_await handle.join();
    }
    if (outcome.is_error())
        record(fmt::format("задача «{}» упала: {}", name, outcome.error().text()));
    else
        record(fmt::format("задача «{}» завершилась", name));
}

Task<void> supervise_task(std::string name, Task<void> operation, ActionRecorder record) {
    return detail::supervise_task(std::move(name), std::move(operation), std::move(record), {});
}

} // namespace tessil
