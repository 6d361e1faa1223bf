#pragma once

namespace pairwick {

// Makes descriptors 0, 1 and 2 valid (/dev/null where closed) and ignores SIGPIPE, so a write
// to a closed pipe or socket fails with EPIPE instead of ending the process.
void prepare_process();

// The program: `prepare-model [folder]` downloads the model and returns its status; any other
// command line runs the window application and never returns. `--automation` as the first
// argument lets WebKitWebDriver drive the window.
int main_entry(int argc, char** argv);

// Builds and runs the window application; never returns. Start-up failures before the window
// exists (no display among them) end the process with status 101.
[[noreturn]] void run(bool automation);

} // namespace pairwick
