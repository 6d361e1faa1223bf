/*
 * Ends the process on a window close, a quit request or the shell's exit event, and can trigger
 * such an exit itself for a test. Close and quit requests start a detached watchdog, run the
 * clean-up and leave with _exit; the shell's exit event does the same without the watchdog.
 * Whichever thread reaches _exit first ends the process, so the clean-up has about three seconds
 * on the watched road. The self-test thread sleeps, then closes the main window or raises SIGTERM.
 */
#include "app/exit_paths.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

#include "app/upkeep/exit_cleanup.h"
#include "tessil/fd.h"
#include "tessil/log.h"
#include "tessil/panic.h"

namespace pairwick {

namespace {

constexpr auto kWatchdogDelay = std::chrono::seconds(3);
constexpr auto kQuitTestDelay = std::chrono::seconds(6);

// Sleeps the whole duration, resuming after signals.
void sleep_fully(std::chrono::nanoseconds duration) {
    // nanosleep needs a nanosecond part below one billion, so 3.5 s is split into 3 s and
    // 500,000,000 ns.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    timespec remaining{static_cast<time_t>(seconds.count()),
                       static_cast<long>((duration - seconds).count())};
    // An interrupted nanosleep writes the unslept time back into the same variable, so a retry
    // sleeps only the rest.
    tessil::retry_on_interrupt([&] { return ::nanosleep(&remaining, &remaining); });
}

// The watchdog may fire while the main thread is stuck inside a write to stdout: it flushes only
// the streams nobody holds, so it can never block behind the stuck thread.
void flush_free_streams() {
    for (FILE* stream : {stdout, stderr}) {
        // Zero means the lock was taken, which the unlocked flush below requires; a stream held by
        // another thread is skipped and its buffered text is lost.
        if (::ftrylockfile(stream) == 0) {
            ::fflush_unlocked(stream);
            ::funlockfile(stream);
        }
    }
}

void watchdog_exit_thread() {
    sleep_fully(kWatchdogDelay);
    flush_free_streams();
    ::_exit(0);
}

template <typename F> void start_detached(F body, const char* what) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& error) {
        tessil::panic(fmt::format("failed to spawn {} thread: {}", what, error.what()));
    }
}

void run_quit_test(AppHandle app, QuitTestMode mode) {
    sleep_fully(kQuitTestDelay);
    tessil::log_error_line(
        fmt::format("[QUIT-TEST] {}", mode == QuitTestMode::Close ? "close" : "terminate"));
    if (mode == QuitTestMode::Close) {
        // Looked up only after the delay, so a window created in the meantime is found.
        auto window = app.window("main");
        if (!window) {
            tessil::log_error_line("[QUIT-TEST] окно main не найдено");
            return;
        }
        (void)window->close();
        return;
    }
    // The termination request arrives as SIGTERM on the main loop, like one from the session.
    (void)app.run_on_main_thread([] { ::raise(SIGTERM); });
}

} // namespace

void exit_process(int status) {
    // _exit does not flush stdio buffers, so this must come first. It can wait for a stream
    // another thread holds, which is why the watchdog does not use this function.
    std::fflush(nullptr);
    ::_exit(status);
}

void start_exit_watchdog() {
    start_detached(watchdog_exit_thread, "watchdog");
}

void exit_now() {
    // Must start before the clean-up, or a clean-up that hangs would never be cut short.
    start_exit_watchdog();
    exit_cleanup();
    exit_process(0);
}

void on_window_event(const AppHandle&, const WindowEvent& event) {
    if (event.kind == WindowEventKind::CloseRequested)
        exit_now();
}

void on_run_event(const AppHandle&, const RunEvent& event) {
    switch (event.kind) {
    case RunEventKind::ExitRequested:
        // Needs no break: exit_now never returns, so control cannot fall into the next case.
        exit_now();
    case RunEventKind::Exit:
        exit_cleanup();
        exit_process(0);
    case RunEventKind::Ready:
        break;
    }
}

std::optional<QuitTestMode> parse_quit_test_mode(const char* value) {
    if (!value)
        return std::nullopt;
    std::string_view text(value);
    if (text == "close")
        return QuitTestMode::Close;
    if (text == "terminate")
        return QuitTestMode::Terminate;
    return std::nullopt;
}

void start_quit_self_test(const AppHandle& app) {
    auto mode = parse_quit_test_mode(std::getenv("NX_QUIT_TEST"));
    if (!mode)
        return;
    // The thread outlives this call, so it takes its own copies of the handle and the mode.
    start_detached([app, mode = *mode] { run_quit_test(app, mode); }, "quit self-test");
}

} // namespace pairwick
