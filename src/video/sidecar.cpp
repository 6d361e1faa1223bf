/*
 * Starts child programs and turns their output and their end into a sequence of events. A spawn
 * returns a child object only after the exec is known to have worked; the caller then asks for
 * events until the terminated one, after which asking again is an error. The process is held
 * through a pidfd, and one mutex guards the reaped flag, so signals and priority changes never
 * reach a reused pid. Standard input has a mutex of its own. Sidecars named without a path are
 * looked up once and remembered in a shared map.
 */
#include "video/sidecar.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "tessil/panic.h"

// Handed to execve, so a child gets this process's environment unchanged.
extern char** environ;

namespace pairwick {

namespace fs = std::filesystem;

namespace {

// The most that one output event carries; longer output arrives as several events.
constexpr size_t kChunkBytes = 64 * 1024;

// Made by system call number, which needs no wrapper in the C library; -1 with errno set on
// failure.
int pidfd_open(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int pidfd, int signal) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

std::string errno_text(int error) {
    return std::strerror(error);
}

// Owns both ends, so every early return while a child is being started closes what was opened.
struct Pipe {
    tessil::OwnedFd read;
    tessil::OwnedFd write;
};

tessil::ErrorOr<void> make_pipe(Pipe& pipe) {
    int fds[2];
    // The flag is set as the pipe is made; setting it afterwards would leave a moment in which
    // another thread's fork and exec could inherit the ends.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return tessil::Error::formatted("pipe: {}", errno_text(errno));
    pipe.read.reset(fds[0]);
    pipe.write.reset(fds[1]);
    return {};
}

// All that the child needs, laid out before the fork because it may not allocate afterwards. The
// pointers borrow from the caller's locals, which the forked child sees in its own copy of the
// memory.
struct ChildSetup {
    const char* program = nullptr;
    char** argv = nullptr;
    int stdin_fd = -1; // -1: /dev/null
    int stdout_fd = -1;
    int stderr_fd = -1;
    const char* working_dir = nullptr;
    int report_fd = -1;
    pid_t parent = -1;
};

// The child between fork and exec: async-signal-safe calls only. A failure is written to the
// report pipe as an errno value.
[[noreturn]] void exec_child(const ChildSetup& setup) {
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    auto fail = [&setup](int error) {
        (void)!::write(setup.report_fd, &error, sizeof error);
        ::_exit(127);
    };
    // The child dies with its parent: an encoder never outlives the program that started it
    // (the signal follows the forking thread, and every thread that starts a child outlives it:
    // the runtime's workers and the blocking jobs that wait for their child).
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        fail(errno);
    // The parent may have died before the signal was asked for; nobody would send it then.
    if (::getppid() != setup.parent)
        ::_exit(127);
    const int sources[3] = {setup.stdin_fd, setup.stdout_fd, setup.stderr_fd};
    for (int target = 0; target < 3; ++target) {
        int source = sources[target];
        if (source < 0) {
            source = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
            if (source < 0)
                fail(errno);
        }
        if (::dup2(source, target) < 0)
            fail(errno);
        // Closes the spare /dev/null descriptor. If descriptor 1 was closed before, open may
        // return 1 itself; source then equals target and has to stay open.
        if (sources[target] < 0 && source != target)
            ::close(source);
    }
    // The program's path is absolute, so changing the folder does not change which file the exec
    // finds.
    if (setup.working_dir && ::chdir(setup.working_dir) != 0)
        fail(errno);
    // Our sockets and database files lack close-on-exec; the child gets none of them. The
    // report pipe stays until the exec closes it.
    if (setup.report_fd > 3)
        ::close_range(3, static_cast<unsigned>(setup.report_fd) - 1, 0);
    ::close_range(static_cast<unsigned>(setup.report_fd) + 1, ~0U, 0);
    // An exec resets handlers but keeps ignored signals ignored. Without this loop the child would
    // inherit our ignored SIGPIPE.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP)
            ::sigaction(signal, &fallback, nullptr);
    }
    // The mask set before the fork would survive the exec and leave the child deaf to SIGTERM. It
    // is cleared only now, when no handler of ours can run any more.
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::execve(setup.program, setup.argv, environ);
    // Reached only when the exec failed, since a successful one does not return.
    fail(errno);
    ::_exit(127);
}

// Reads one chunk from a non-blocking pipe: bytes, an empty vector at EOF (fd closed), or none
// when nothing is there yet.
std::optional<std::vector<uint8_t>> read_chunk(tessil::OwnedFd& fd) {
    // Relies on the O_NONBLOCK set when the child was started; on a blocking pipe an empty read
    // would hang the event loop.
    std::vector<uint8_t> bytes(kChunkBytes);
    auto got = tessil::read_some(fd.get(), std::as_writable_bytes(std::span(bytes)));
    if (got > 0) {
        bytes.resize(static_cast<size_t>(got));
        return bytes;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return std::nullopt;
    fd.reset(); // EOF or a read error: the stream is over
    return std::vector<uint8_t>{};
}

std::mutex& paths_mutex() {
    static std::mutex mutex;
    return mutex;
}
// The transparent comparison lets a string_view be looked up without building a string. Access
// needs paths_mutex().
std::map<std::string, fs::path, std::less<>>& resolved_paths() {
    static std::map<std::string, fs::path, std::less<>> paths;
    return paths;
}

// Folders usually carry the execute permission as well, hence the test for a regular file.
bool is_executable_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// Looks beside the running executable first, then in the file list of the package with the same
// name. The helper is started by its absolute path, so this lookup never needs itself.
tessil::ErrorOr<fs::path> resolve_sidecar(std::string_view name) {
    char exe[PATH_MAX];
    // readlink writes no terminating zero, so one byte is kept free for it.
    auto length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length > 0) {
        exe[length] = '\0';
        auto beside = fs::path(exe).parent_path() / name;
        if (is_executable_file(beside))
            return beside;
    }
    // The Debian package's binary, by absolute path from its file list.
    SidecarOptions options;
    options.args = {"-L", std::string(name)};
    options.stderr_mode = StderrMode::Null;
    auto child = TRY(spawn_program("/usr/bin/dpkg", options));
    std::string listing;
    // Reads until the end event, which comes after the output, so the listing is whole by then. A
    // package that is not installed yields no matching line and ends in the error below.
    for (;;) {
        auto event = TRY(child->next_event());
        if (auto* out = std::get_if<SidecarStdout>(&event))
            listing.append(out->bytes.begin(), out->bytes.end());
        else if (std::holds_alternative<SidecarTerminated>(event))
            break;
    }
    // For "ffmpeg" the suffix "/bin/ffmpeg" accepts "/usr/bin/ffmpeg" but not
    // "/usr/share/doc/ffmpeg".
    std::string suffix = fmt::format("/bin/{}", name);
    size_t start = 0;
    while (start < listing.size()) {
        auto end = listing.find('\n', start);
        // A last line without a newline runs to the end of the text; `start` then passes the size
        // and the loop ends.
        if (end == std::string::npos)
            end = listing.size();
        std::string_view line(listing.data() + start, end - start);
        if (line.size() >= suffix.size() && line.substr(line.size() - suffix.size()) == suffix &&
            line.front() == '/' && is_executable_file(fs::path(line)))
            return fs::path(line);
        start = end + 1;
    }
    return tessil::Error::formatted("sidecar {} not found beside the executable nor in its package",
                                    name);
}

} // namespace

// Prepares pipes and arguments before the fork, since the child may only make async-signal-safe
// calls. The parent then blocks on the report pipe until the exec has succeeded or failed, so a
// missing or unusable program is an error here and not an early end event.
tessil::ErrorOr<std::unique_ptr<SidecarChild>> spawn_program(const fs::path& program,
                                                             const SidecarOptions& options) {
    // A write to a child's closed pipe must fail with EPIPE, not end the process.
    static const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)sigpipe_ignored;

    if (!program.is_absolute())
        return tessil::Error::formatted("program path is not absolute: {}", program.string());

    // A pipe that is not asked for stays unopened, and the child gets /dev/null in its place.
    Pipe in, out, err;
    if (options.pipe_stdin)
        TRY(make_pipe(in));
    if (options.pipe_stdout)
        TRY(make_pipe(out));
    if (options.stderr_mode == StderrMode::Pipe)
        TRY(make_pipe(err));

    std::vector<std::string> arguments;
    arguments.push_back(program.string());
    arguments.insert(arguments.end(), options.args.begin(), options.args.end());
    // The pointers lead into `arguments`, which must be complete before they are taken, as growing
    // it could move the strings. execve needs the null at the end.
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    // The exec's failure comes back through this pipe; a successful exec closes it.
    Pipe report;
    TRY(make_pipe(report));
    ChildSetup setup;
    setup.program = program.c_str();
    setup.argv = argv.data();
    setup.stdin_fd = options.pipe_stdin ? in.read.get() : -1;
    setup.stdout_fd = options.pipe_stdout ? out.write.get() : -1;
    setup.stderr_fd = options.stderr_mode == StderrMode::Pipe ? err.write.get() : -1;
    setup.working_dir = options.working_dir ? options.working_dir->c_str() : nullptr;
    setup.report_fd = report.write.get();
    setup.parent = ::getpid();

    // No handler of ours may run in the child before its dispositions are reset.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0)
        exec_child(setup);
    // Kept at once, before another call can change errno.
    const int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0)
        return tessil::Error::formatted("failed to start {}: {}", program.string(),
                                        errno_text(fork_error));
    // Our copy of the write end must go first. With it open, the read below would never see the
    // end of the pipe after a successful exec and would block forever.
    report.write.reset();
    int exec_error = 0;
    auto got = tessil::retry_on_interrupt(
        [&] { return ::read(report.read.get(), &exec_error, sizeof exec_error); });
    // Bytes in the pipe are the errno of a failed step in the child. That child is exiting, and is
    // reaped here so that no zombie stays behind.
    if (got > 0) {
        int status = 0;
        tessil::retry_on_interrupt([&] { return ::waitpid(pid, &status, 0); });
        return tessil::Error::formatted("failed to start {}: {}", program.string(),
                                        errno_text(exec_error));
    }

    std::unique_ptr<SidecarChild> child(new SidecarChild());
    child->m_pid = pid;
    // A child that has already ended is a zombie until we reap it, so its pid is still ours here.
    child->m_pidfd.reset(pidfd_open(pid));
    // Without a pidfd the child could not be watched, so it is killed and reaped by pid before the
    // error is returned.
    if (!child->m_pidfd.valid()) {
        int open_error = errno;
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        child->m_reaped = true;
        return tessil::Error::formatted("pidfd_open: {}", errno_text(open_error));
    }
    // Only our ends move into the child object. The child's ends stay in the locals and close on
    // return; an output end left open here would keep the stream from ever reaching its end.
    if (options.pipe_stdin)
        std::swap(child->m_stdin, in.write);
    if (options.pipe_stdout) {
        std::swap(child->m_stdout, out.read);
        // The flag applies to the reading end alone, so the child's own writes still block when
        // the pipe is full.
        fcntl(child->m_stdout.get(), F_SETFL, fcntl(child->m_stdout.get(), F_GETFL) | O_NONBLOCK);
    }
    if (options.stderr_mode == StderrMode::Pipe) {
        std::swap(child->m_stderr, err.read);
        fcntl(child->m_stderr.get(), F_SETFL, fcntl(child->m_stderr.get(), F_GETFL) | O_NONBLOCK);
    }
    return child;
}

// Blocks until the process is gone. The kill has to precede the wait, which could otherwise last
// as long as the child cares to run; SIGKILL cannot be caught or ignored.
SidecarChild::~SidecarChild() {
    close_stdin();
    m_stdout.reset();
    m_stderr.reset();
    std::lock_guard lock(m_mutex);
    if (!m_reaped && m_pidfd.valid()) {
        pidfd_send_signal(m_pidfd.get(), SIGKILL);
        siginfo_t info{};
        tessil::retry_on_interrupt([&] {
            return waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidfd.get()), &info,
                          WEXITED);
        });
        m_reaped = true;
    }
    m_pidfd.reset();
}

tessil::ErrorOr<SidecarEvent> SidecarChild::next_event() {
    auto event = TRY(wait_for_event(std::nullopt));
    // Without a deadline the wait ends in an event or an error, never in an empty value.
    VERIFY(event.has_value());
    return std::move(*event);
}

tessil::ErrorOr<std::optional<SidecarEvent>>
SidecarChild::next_event_until(std::chrono::steady_clock::time_point deadline) {
    return wait_for_event(deadline);
}

// Returns one event per call, or an empty value once the deadline has passed. Standard output goes
// before standard error when both are ready, and the end comes after both. The streams are read
// without a lock, so only one thread at a time may wait.
tessil::ErrorOr<std::optional<SidecarEvent>>
SidecarChild::wait_for_event(std::optional<std::chrono::steady_clock::time_point> deadline) {
    using std::chrono::milliseconds;
    if (m_terminated_reported)
        return tessil::Error("the child has already been reaped");
    for (;;) {
        pollfd fds[3];
        nfds_t count = 0;
        int stdout_index = -1, stderr_index = -1;
        // The set is built anew each round because a read may have closed a stream. A pipe at its
        // end would otherwise make every poll return at once.
        if (m_stdout.valid()) {
            stdout_index = static_cast<int>(count);
            fds[count++] = {m_stdout.get(), POLLIN, 0};
        }
        if (m_stderr.valid()) {
            stderr_index = static_cast<int>(count);
            fds[count++] = {m_stderr.get(), POLLIN, 0};
        }
        int pidfd_index = static_cast<int>(count);
        fds[count++] = {m_pidfd.get(), POLLIN, 0};
        int timeout_ms = -1;
        if (deadline) {
            // A deadline already passed returns before the poll, even if output is waiting. With
            // 0.4 ms left the timeout becomes 1 ms, where rounding down would give 0.
            auto left = *deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero())
                return std::optional<SidecarEvent>();
            // Rounded up, so a wake-up never comes before the deadline and spins.
            timeout_ms = static_cast<int>(std::min<int64_t>(
                std::chrono::ceil<milliseconds>(left).count(), std::numeric_limits<int>::max()));
        }
        int ready = tessil::retry_on_interrupt([&] { return ::poll(fds, count, timeout_ms); });
        if (ready < 0)
            return tessil::Error::formatted("poll: {}", errno_text(errno));
        // The time ran out; the check at the top of the loop decides whether the deadline has
        // really passed.
        if (ready == 0)
            continue;
        // Tests for any flag and not just POLLIN: a closed pipe may report only POLLHUP, and the
        // read is what discovers the end and drops the stream.
        if (stdout_index >= 0 && fds[stdout_index].revents != 0) {
            if (auto chunk = read_chunk(m_stdout); chunk && !chunk->empty())
                return std::optional<SidecarEvent>(SidecarStdout{std::move(*chunk)});
        }
        if (stderr_index >= 0 && fds[stderr_index].revents != 0) {
            if (auto chunk = read_chunk(m_stderr); chunk && !chunk->empty())
                return std::optional<SidecarEvent>(SidecarStderr{std::move(*chunk)});
        }
        if (fds[pidfd_index].revents == 0)
            continue;
        // The child has ended, so everything it wrote is in the pipes already: drain them first
        // (a grandchild holding a pipe open must not keep us from reporting the end).
        if (m_stdout.valid()) {
            // One chunk per call is enough: the pidfd of an ended child stays readable, so later
            // calls come back here until the pipe has nothing more.
            auto chunk = read_chunk(m_stdout);
            if (chunk && !chunk->empty())
                return std::optional<SidecarEvent>(SidecarStdout{std::move(*chunk)});
            m_stdout.reset();
        }
        if (m_stderr.valid()) {
            auto chunk = read_chunk(m_stderr);
            if (chunk && !chunk->empty())
                return std::optional<SidecarEvent>(SidecarStderr{std::move(*chunk)});
            m_stderr.reset();
        }
        // Reaping frees the pid, so it happens under the mutex that kill() and set_nice() hold
        // while they use it. The wait does not block, as the pidfd has already reported the end.
        std::lock_guard lock(m_mutex);
        siginfo_t info{};
        if (tessil::retry_on_interrupt([&] {
                return waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidfd.get()),
                              &info, WEXITED);
            }) != 0)
            return tessil::Error::formatted("waitid: {}", errno_text(errno));
        m_reaped = true;
        m_terminated_reported = true;
        SidecarTerminated terminated;
        // An exit with status 1 sets the code to 1; a death by SIGKILL sets the signal to 9 and
        // leaves the code unset.
        if (info.si_code == CLD_EXITED)
            terminated.code = info.si_status;
        else
            terminated.signal = info.si_status;
        return std::optional<SidecarEvent>(terminated);
    }
}

tessil::ErrorOr<void> SidecarChild::kill(int signal) {
    std::lock_guard lock(m_mutex);
    // A child already reaped counts as success, as does one that is gone when the signal is sent
    // (ESRCH).
    if (m_reaped)
        return {};
    if (pidfd_send_signal(m_pidfd.get(), signal) != 0 && errno != ESRCH)
        return tessil::Error::formatted("kill {}: {}", m_pid, errno_text(errno));
    return {};
}

tessil::ErrorOr<void> SidecarChild::set_nice(int nice) {
    // Holding the mutex keeps the child unreaped, so its pid and tids cannot be reused meanwhile.
    std::lock_guard lock(m_mutex);
    if (m_reaped)
        return {};
    std::error_code error;
    // On Linux a nice value belongs to a thread, so setting it for the pid alone would change only
    // the main thread. Threads started later inherit the value of the thread that creates them.
    fs::directory_iterator tasks(fs::path("/proc") / std::to_string(m_pid) / "task", error);
    if (error)
        return tessil::Error::formatted("threads of {}: {}", m_pid, error.message());
    for (const auto& task : tasks) {
        const std::string name = task.path().filename().string();
        id_t tid = 0;
        if (std::from_chars(name.data(), name.data() + name.size(), tid).ec != std::errc{})
            continue;
        // A thread that ended since the listing is no error.
        if (setpriority(PRIO_PROCESS, tid, nice) != 0 && errno != ESRCH)
            return tessil::Error::formatted("nice {} of {}: {}", nice, tid, errno_text(errno));
    }
    return {};
}

bool SidecarChild::is_running() const {
    std::lock_guard lock(m_mutex);
    // True until the end has been collected: a child that has exited still counts as running while
    // its end event is outstanding.
    return !m_reaped;
}

tessil::ErrorOr<void> SidecarChild::write_stdin(std::span<const uint8_t> bytes) {
    // A write may block on a full pipe. The separate mutex keeps that from holding up kill(),
    // which can then end the child; close_stdin() does wait for the write.
    std::lock_guard lock(m_stdin_mutex);
    if (!m_stdin.valid())
        return tessil::Error("standard input is not open");
    if (int error = tessil::write_all(m_stdin.get(), bytes.data(), bytes.size()); error != 0)
        return tessil::Error::formatted("write to child: {}", errno_text(error));
    return {};
}

void SidecarChild::close_stdin() {
    std::lock_guard lock(m_stdin_mutex);
    // The child reads the end of its input after it has consumed what was written before.
    m_stdin.reset();
}

tessil::ErrorOr<fs::path> sidecar_path(std::string_view name) {
    {
        // The lock is not held during the lookup below, which may run a program and take a while.
        std::lock_guard lock(paths_mutex());
        auto& paths = resolved_paths();
        if (auto it = paths.find(name); it != paths.end())
            return it->second;
    }
    auto path = TRY(resolve_sidecar(name));
    std::lock_guard lock(paths_mutex());
    // Two threads may have looked up the same name; the first entry stays and both return it. A
    // failed lookup is not stored, so the next call tries again.
    return resolved_paths().try_emplace(std::string(name), std::move(path)).first->second;
}

tessil::ErrorOr<std::unique_ptr<SidecarChild>> spawn_sidecar(std::string_view name,
                                                             const SidecarOptions& options) {
    auto path = TRY(sidecar_path(name));
    return spawn_program(path, options);
}

void set_sidecar_path_for_testing(std::string_view name, fs::path program) {
    std::lock_guard lock(paths_mutex());
    // Replaces a path found earlier as well. Later lookups return it as it stands, without
    // checking that it is executable.
    resolved_paths().insert_or_assign(std::string(name), std::move(program));
}

} // namespace pairwick
