#pragma once

#include <functional>
#include <string>

#include "tessil/runtime.h"

namespace tessil {

// Receives one line of the recent-actions journal (the application passes its record_action).
using ActionRecorder = std::function<void(std::string)>;

// Runs `operation` as a task of its own and, when it ends, gives `record` exactly one line:
// "задача «{name}» завершилась" or "задача «{name}» упала: {failure}". Never restarts the
// task, prints nothing and passes no failure on.
Task<void> supervise_task(std::string name, Task<void> operation, ActionRecorder record);

namespace detail {
// The same, letting the caller see the task's handle once it is spawned (to cancel it).
Task<void> supervise_task(std::string name, Task<void> operation, ActionRecorder record,
                          std::function<void(JoinHandle<void>&)> on_spawned);
} // namespace detail

} // namespace tessil
