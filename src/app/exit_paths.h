#pragma once

#include <optional>
#include <string_view>

#include "shell/application.h"

namespace pairwick {

// Flushes the standard streams and ends the process with `status` at once: no static
// destructors, no atexit handlers, so two threads leaving at the same time cannot race.
[[noreturn]] void exit_process(int status);

// The watched road: starts the 3 s watchdog, runs exit_cleanup, exits with status 0.
[[noreturn]] void exit_now();

// Starts the detached watchdog that ends the process with status 0 after 3 s, whatever the
// clean-up is doing. A thread that cannot be started is a panic.
void start_exit_watchdog();

// Window events: a close request of any window takes the watched road; the window is not closed
// by the program, the process ends first.
void on_window_event(const AppHandle& app, const WindowEvent& event);

// Run events: a quit request or SIGTERM/SIGINT/SIGHUP takes the watched road; the shell's exit
// event runs exit_cleanup and exits with status 0 without a watchdog.
void on_run_event(const AppHandle& app, const RunEvent& event);

enum class QuitTestMode { Close, Terminate };

// NX_QUIT_TEST's value: exactly "close" or "terminate"; anything else is no mode.
std::optional<QuitTestMode> parse_quit_test_mode(const char* value);

// When NX_QUIT_TEST names a mode, starts the detached self-test thread: after 6 s it prints
// "[QUIT-TEST] {mode}" and closes the main window ("close") or sends the process SIGTERM from
// the main loop ("terminate"). A thread that cannot be started is a panic.
void start_quit_self_test(const AppHandle& app);

} // namespace pairwick
