#pragma once

#include "shell/application.h"

namespace pairwick {

// Makes descriptors 0, 1 and 2 valid (/dev/null where closed) and ignores SIGPIPE, so a write
// to a closed pipe or socket fails with EPIPE instead of ending the process.
void prepare_process();

// The program: `prepare-model [folder]` downloads the model and returns its status; any other
// command line runs the window application and never returns. `--automation` as the first
// argument lets WebKitWebDriver drive the window.
int main_entry(int argc, char** argv);

// The window application's builder with every registration of the program: window events,
// the setup step and the command router.
AppBuilder make_app_builder(bool automation);

// The compiled-in context, built on a thread of its own with an 8 MiB stack. A thread that
// cannot be started or joined, or a failed creation, ends the process with status 101.
AppContext build_app_context();

// Builds and runs the window application; never returns. Start-up failures before the window
// exists (no display among them) end the process with status 101.
[[noreturn]] void run(bool automation);

} // namespace pairwick
