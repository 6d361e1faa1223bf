/*
 * Launches the program and shares the child between the caller and a blocking job that drains its
 * events until termination or an error.
 */
#include "video/watched_encoder.h"

#include <variant>

#include "tessil/runtime.h"
#include "video/child_process_registry.h"

namespace pairwick {

tessil::ErrorOr<std::shared_ptr<SidecarChild>>
spawn_watched_encoder(const std::filesystem::path& program, std::vector<std::string> args) {
    SidecarOptions options;
    options.args = std::move(args);
    options.pipe_stdin = true;
    options.pipe_stdout = false;
    options.stderr_mode = StderrMode::Null;
    std::shared_ptr<SidecarChild> child = TRY(spawn_program(program, options));
    // The watcher holds a reference until the end.
    (void)tessil::spawn_blocking([child] {
        for (;;) {
            auto event = child->next_event();
            // An error ends the wait too, so the permit call below still runs.
            if (event.is_error() || std::holds_alternative<SidecarTerminated>(event.value()))
                break;
        }
        // The captured reference keeps this raw pointer valid for the whole call.
        return_permit_if_ended(child.get());
    });
    return child;
}

} // namespace pairwick
