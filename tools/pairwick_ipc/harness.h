#pragma once

#include <cstdio>

namespace pairwick::ipc {

// Runs the harness: the window-free start-up of the application, then every call read from
// `input` (JSON lines) through the application's command router, replies and events written to
// `out_fd`. The calling thread plays the window's event-loop thread (a GLib main loop); the
// synchronous commands run on it. Returns the exit status once the input has ended and every
// call has been answered.
int run_harness(std::FILE* input, int out_fd);

} // namespace pairwick::ipc
