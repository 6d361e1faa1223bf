#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessil/fd.h"
#include "tessil/result.h"

namespace pairwick {

// Where a child's standard error goes. Long encoders get /dev/null: an unread pipe fills up and
// blocks the child.
enum class StderrMode { Pipe, Null };

struct SidecarOptions {
    std::vector<std::string> args;
    bool pipe_stdin = false;
    // stdout not piped goes to /dev/null.
    bool pipe_stdout = true;
    StderrMode stderr_mode = StderrMode::Pipe;
    std::optional<std::filesystem::path> working_dir;
};

struct SidecarStdout {
    std::vector<uint8_t> bytes;
};
struct SidecarStderr {
    std::vector<uint8_t> bytes;
};
// The child has ended and has been reaped: `code` for a normal exit, `signal` when a signal ended
// it.
struct SidecarTerminated {
    std::optional<int> code;
    std::optional<int> signal;
};
using SidecarEvent = std::variant<SidecarStdout, SidecarStderr, SidecarTerminated>;

// A started child process, held through a pidfd: signals never reach a reaped (or reused) pid.
// next_event() is for one consumer thread (it blocks: run it on the blocking pool); pid(),
// kill(), write_stdin() and close_stdin() may be called from any thread meanwhile. Output is
// reported before termination: every chunk the child wrote comes before SidecarTerminated.
// Destroying a child that has not been reaped kills it with SIGKILL and reaps it.
class SidecarChild {
  public:
    ~SidecarChild();
    SidecarChild(const SidecarChild&) = delete;
    SidecarChild& operator=(const SidecarChild&) = delete;

    pid_t pid() const { return m_pid; }

    // The next chunk of output, or the termination once every pipe is at its end and the child
    // has been reaped. After SidecarTerminated every further call returns an error.
    tessil::ErrorOr<SidecarEvent> next_event();
    // The same, or none when `deadline` passes before anything happens.
    tessil::ErrorOr<std::optional<SidecarEvent>>
    next_event_until(std::chrono::steady_clock::time_point deadline);

    // Sends `signal` (SIGKILL by default) through the pidfd. Once the child has been reaped this
    // does nothing and succeeds.
    tessil::ErrorOr<void> kill(int signal = 9);

    // Sets the nice value of every thread the child has now: Linux keeps nice per thread, and
    // the pid alone names only the main one. Does nothing once the child has been reaped.
    tessil::ErrorOr<void> set_nice(int nice);

    // Writes all of `bytes` to the child's standard input (blocking); an error when stdin was not
    // piped, is closed, or the child has gone (EPIPE).
    tessil::ErrorOr<void> write_stdin(std::span<const uint8_t> bytes);
    void close_stdin();

    // True until the child has been reaped by next_event().
    bool is_running() const;

  private:
    friend tessil::ErrorOr<std::unique_ptr<SidecarChild>>
    spawn_program(const std::filesystem::path&, const SidecarOptions&);
    SidecarChild() = default;
    tessil::ErrorOr<std::optional<SidecarEvent>>
    wait_for_event(std::optional<std::chrono::steady_clock::time_point> deadline);

    pid_t m_pid = -1;
    tessil::OwnedFd m_pidfd;
    tessil::OwnedFd m_stdout;
    tessil::OwnedFd m_stderr;
    bool m_terminated_reported = false;
    mutable std::mutex m_mutex; // guards the pidfd against reaping, m_reaped
    bool m_reaped = false;
    std::mutex m_stdin_mutex; // guards m_stdin (a write may block)
    tessil::OwnedFd m_stdin;
    std::optional<SidecarTerminated> m_termination;
};

// Starts `program` (an absolute path; never looked up in PATH) with fork and exec. The child gets
// only descriptors 0, 1 and 2 (every other one is closed in it) and the default signal mask and
// dispositions, and is sent SIGKILL when the thread that started it ends (with the process, or
// a thread that leaves before its child: start children only from threads that outlive them).
tessil::ErrorOr<std::unique_ptr<SidecarChild>> spawn_program(const std::filesystem::path& program,
                                                             const SidecarOptions& options);

// The sidecar executable named `name` ("ffmpeg"), resolved once: the file beside our executable,
// else the package's binary (`dpkg -L ffmpeg` entry ending in /bin/ffmpeg), as an absolute path.
tessil::ErrorOr<std::filesystem::path> sidecar_path(std::string_view name);

// Starts the sidecar `name` with `options`.
tessil::ErrorOr<std::unique_ptr<SidecarChild>> spawn_sidecar(std::string_view name,
                                                             const SidecarOptions& options);

// Test seam: makes sidecar `name` resolve to `program` (e.g. a fake ffmpeg script) from now on.
void set_sidecar_path_for_testing(std::string_view name, std::filesystem::path program);

} // namespace pairwick
