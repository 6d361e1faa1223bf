/*
 * Writes a text report into the log folder when the process panics or gets SIGSEGV, SIGBUS or
 * SIGABRT, and keeps a ring of recent actions to put into it. install_crash_reporter publishes one
 * SharedDiagState through g_installed, then hooks panics, signals and std::terminate. A panic goes
 * through crash_report_hook, which may lock and allocate; a signal goes through
 * write_signal_report, which formats into stack buffers from globals filled at installation.
 * Thread-local flags and g_signal_in_progress keep one failure from leaving two reports.
 * record_action feeds the ring and does nothing before the state is published.
 */
#include "app/diagnostics/crash_reporter.h"

#include "tessil/utf8.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/app_folders.h"
#include "tessil/fd.h"
#include "tessil/log.h"
#include "tessil/panic.h"

namespace pairwick {

namespace {

#if defined(__linux__)
constexpr std::string_view kOsName = "linux";
#else
constexpr std::string_view kOsName = "unknown";
#endif
#if defined(__x86_64__)
constexpr std::string_view kArchName = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArchName = "aarch64";
#else
constexpr std::string_view kArchName = "unknown";
#endif

// The two prefixes are also the two retention groups of prune_crash_logs; write_signal_report
// spells the crash prefix out again, so the two must change together.
constexpr std::string_view kCrashPrefix = "crash-";
constexpr std::string_view kDiagnosticsPrefix = "diagnostics-";
constexpr std::string_view kLogSuffix = ".log";
constexpr int kMaxFrames = 64;
// Suffixes tried when reports of the same millisecond already exist.
constexpr int kMaxSameNameSuffix = 1000;

// Null until installation, then set once and not replaced; the signal path reads it without a
// lock.
std::atomic<SharedDiagState*> g_installed{nullptr};

// Set while this thread runs the panic hook, so that the abort of a panic inside the hook does
// not leave a second report through the signal handler.
__attribute__((tls_model("initial-exec"))) thread_local bool t_in_hook = false;
// Set on a thread whose panic escaped it (the hook has written its report): the abort that
// std::terminate ends in must not write a second one.
__attribute__((tls_model("initial-exec"))) thread_local bool t_panic_escaped = false;
std::terminate_handler g_previous_terminate = nullptr;

struct CivilTime {
    uint64_t year, month, day, hour, minute, second;
};

// Async-signal-safe: integer arithmetic only.
CivilTime civil_from_seconds(uint64_t s) {
    uint64_t days = s / 86400;
    uint64_t sod = s % 86400;
    // Days are counted from 1 March of year 0, so the leap day falls at the end of a counted year.
    // For 2000-02-29, days is 11016 and z is 730484, which gives era 4 and doe 146096.
    uint64_t z = days + 719468;
    uint64_t era = z / 146097;
    uint64_t doe = z - era * 146097;
    // The corrections remove leap days before dividing by 365: doe 146096 gives (146096 - 100 + 4
    // - 1) / 365 = 399, and then doy 365.
    uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0: doy 365 gives mp 11, day 365 - 337 + 1 = 29 and month 2.
    // January and February belong to the next civil year, hence the + 1 that turns 1999 into 2000.
    uint64_t mp = (5 * doy + 2) / 153;
    uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    uint64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);
    return {year, month, day, sod / 3600, (sod % 3600) / 60, sod % 60};
}

struct ClockReading {
    uint64_t seconds;
    uint64_t millis;
};

ClockReading read_clock(std::chrono::system_clock::time_point time) {
    auto since = time.time_since_epoch();
    // Times before the epoch are clamped to it, as the unsigned arithmetic of civil_from_seconds
    // cannot take negative values.
    if (since.count() < 0)
        return {0, 0};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return {static_cast<uint64_t>(ms / 1000), static_cast<uint64_t>(ms % 1000)};
}

// Decides which files retention may delete, so a file with another prefix or suffix in the log
// folder is left alone.
bool is_counted_name(std::string_view name) {
    return tessil::is_valid_utf8(name) &&
           (name.starts_with(kCrashPrefix) || name.starts_with(kDiagnosticsPrefix)) &&
           name.ends_with(kLogSuffix);
}

std::string render_call_stack() {
    void* frames[kMaxFrames];
    int count = ::backtrace(frames, kMaxFrames);
    std::string out;
    // Frame 0 is this function.
    for (int i = 1; i < count; ++i) {
        Dl_info info{};
        std::string symbol;
        std::string module = "?";
        uintptr_t address = reinterpret_cast<uintptr_t>(frames[i]);
        // dladdr finds the module and, where one is exported, the nearest symbol. With a symbol
        // the line shows name+offset; without one it shows the offset from the module's load base,
        // which stays the same when the module is loaded elsewhere.
        if (::dladdr(frames[i], &info)) {
            if (info.dli_fname && info.dli_fname[0])
                module = info.dli_fname;
            if (info.dli_sname) {
                int status = 0;
                // Demangling fails for plain C names; the raw name is used then, and freeing a
                // null result is harmless.
                char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
                symbol = status == 0 && demangled ? demangled : info.dli_sname;
                std::free(demangled);
                symbol +=
                    fmt::format("+0x{:x}", address - reinterpret_cast<uintptr_t>(info.dli_saddr));
            } else if (info.dli_fbase) {
                symbol =
                    fmt::format("0x{:x}", address - reinterpret_cast<uintptr_t>(info.dli_fbase));
            }
        }
        if (symbol.empty())
            symbol = "?";
        if (!out.empty())
            out += '\n';
        // Numbering starts at 0 for the caller of this function, since its own frame is skipped.
        out += fmt::format("{:>3}: 0x{:016x} {} ({})", i - 1, address, symbol, module);
    }
    if (out.empty())
        out = "(стек недоступен)";
    return out;
}

} // namespace

// Two reports of one millisecond must not replace each other: O_EXCL and a numbered name.
tessil::ErrorOr<std::filesystem::path> write_crash_report_file(const std::filesystem::path& log_dir,
                                                               std::string_view base_name,
                                                               std::string_view text) {
    // base_name has to end in ".log": the number goes before the suffix, so
    // "crash-20240101-000000-005.log" is followed by "crash-20240101-000000-005-1.log".
    std::string_view stem = base_name.substr(0, base_name.size() - kLogSuffix.size());
    for (int suffix = 0; suffix <= kMaxSameNameSuffix; ++suffix) {
        std::string name =
            suffix == 0 ? std::string(base_name) : fmt::format("{}-{}{}", stem, suffix, kLogSuffix);
        auto path = log_dir / name;
        tessil::OwnedFd fd(tessil::retry_on_interrupt(
            [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); }));
        if (!fd.valid()) {
            // Only a taken name is worth another try; any other error, such as a missing folder,
            // would repeat for each suffix.
            if (errno == EEXIST)
                continue;
            return tessil::last_os_error();
        }
        if (int error = tessil::write_all(fd.get(), text); error != 0)
            return tessil::os_error(error);
        // Closing explicitly lets an error that shows up only at close reach the caller instead of
        // being lost in the destructor.
        TRY(fd.close());
        return path;
    }
    return tessil::os_error(EEXIST);
}

namespace {

std::string build_report(const DiagState& state, std::string_view message,
                         std::string_view location, std::string_view stack) {
    // The caller holds the state's lock, because joined() below walks the ring.
    // write_signal_report repeats this layout by hand, so a change here has to be made there too.
    std::string time = format_utc_timestamp(std::chrono::system_clock::now());
    return fmt::format("{} {} — отчёт от {} ({}/{})\n--- паника ---\n{}\nместо: {}\n"
                       "--- backtrace ---\n{}\n--- последние действия ---\n{}\n",
                       state.app_name, state.version, time, kOsName, kArchName, message, location,
                       stack, state.recent_actions.joined());
}

// Writes the report and applies the retention; returns the line for standard error.
std::string write_report_locked(DiagState& state, std::string_view message,
                                std::string_view location) {
    std::string stack = render_call_stack();
    std::string text = build_report(state, message, location, stack);
    std::string name = crash_log_file_name(std::chrono::system_clock::now());
    auto written = write_crash_report_file(state.log_dir, name, text);
    if (written.is_error())
        return fmt::format("[diagnostics] не удалось сохранить отчёт о сбое: {}",
                           written.error().text());
    // The path actually used is passed on rather than `name`, as it may carry a numbered suffix.
    prune_crash_logs(state.log_dir, written.value());
    return fmt::format("[diagnostics] отчёт о сбое сохранён: {}", written.value().string());
}

void crash_report_hook(SharedDiagState& shared, const tessil::PanicHook& previous,
                       const tessil::PanicInfo& info) {
    t_in_hook = true;
    std::string message = info.message.value_or("неизвестный тип паники");
    std::string location = fmt::format("{}:{}:{}", info.location.file_name(), info.location.line(),
                                       info.location.column());
    std::string line;
    if (shared.held_by_this_thread()) {
        // The panic came from inside a locked section on this thread: waiting for the lock
        // would never end, and nobody else can touch the state meanwhile.
        line = write_report_locked(shared.state_for_holder(), message, location);
    } else {
        // The guard's scope ends before the line is logged and the previous hook is called, so
        // neither runs under the lock on this branch.
        auto guard = shared.lock();
        line = write_report_locked(*guard, message, location);
    }
    tessil::log_error_line(line);
    t_in_hook = false;
    if (previous)
        previous(info);
}

// ---- Fatal signals: everything below runs with async-signal-safe calls only. ----

constexpr size_t kSignalPathMax = 4096;
// install_signal_handlers fills these buffers before it registers the handler, so the handler can
// read them without locking or allocating. The lengths are kept because the contents are not
// null-terminated.
char g_signal_log_dir[kSignalPathMax];
size_t g_signal_log_dir_length = 0;
char g_signal_header_prefix[256];
size_t g_signal_header_prefix_length = 0;
char g_signal_header_suffix[64];
size_t g_signal_header_suffix_length = 0;
// Never cleared: the first thread to get here writes the report, and later ones skip it.
std::atomic<bool> g_signal_in_progress{false};
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGABRT};

// What the signal path writes: nobody is left to tell of a failed write.
void safe_write(int fd, const char* data, size_t length) {
    (void)tessil::write_all(fd, data, length);
}

void safe_write(int fd, std::string_view text) {
    (void)tessil::write_all(fd, text);
}

// Appends `value` zero-padded to `width` digits.
char* put_number(char* out, uint64_t value, int width) {
    // Digits are produced lowest first and then copied in reverse: 7 at width 3 becomes "007",
    // while 1234 at width 2 keeps all four digits. 24 places are enough for the 20 digits of the
    // largest uint64_t.
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    for (int i = count; i < width; ++i)
        *out++ = '0';
    while (count > 0)
        *out++ = digits[--count];
    return out;
}

char* put_hex(char* out, uintptr_t value) {
    *out++ = '0';
    *out++ = 'x';
    // 16 digits are the most a 64-bit address needs; 0x1f is collected as 'f', '1' and written out
    // reversed.
    char digits[20];
    int count = 0;
    do {
        digits[count++] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while (value > 0);
    while (count > 0)
        *out++ = digits[--count];
    return out;
}

// Copies without a terminator or a bounds check and returns the new end, so the caller has to size
// the buffer for everything it chains.
char* put_text(char* out, std::string_view text) {
    for (char c : text)
        *out++ = c;
    return out;
}

// Literals from a switch need no allocation or locale lookup, which keeps this usable inside a
// signal handler.
const char* signal_name(int signal) {
    switch (signal) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "?";
    }
}

// Produces the same kind of report as build_report, but with fixed buffers and direct writes,
// since the heap or a lock may be in any state when the signal arrives. Old reports are not pruned
// on this path; the next panic report does that.
void write_signal_report(int signal, siginfo_t* info) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    uint64_t seconds = now.tv_sec < 0 ? 0 : static_cast<uint64_t>(now.tv_sec);
    // Nanoseconds become whole milliseconds: 5,400,000 gives 5, written below as "005".
    uint64_t millis = now.tv_sec < 0 ? 0 : static_cast<uint64_t>(now.tv_nsec) / 1000000;
    CivilTime civil = civil_from_seconds(seconds);

    // The folder takes at most 4095 bytes, as install_signal_handlers refuses longer ones. The
    // name needs at most 36 with a four-digit year: 26 up to the milliseconds, 5 for "-1000", 4
    // for ".log" and the final null.
    char path[kSignalPathMax + 64];
    char* p = put_text(path, std::string_view(g_signal_log_dir, g_signal_log_dir_length));
    p = put_text(p, "/crash-");
    p = put_number(p, civil.year, 4);
    p = put_number(p, civil.month, 2);
    p = put_number(p, civil.day, 2);
    *p++ = '-';
    p = put_number(p, civil.hour, 2);
    p = put_number(p, civil.minute, 2);
    p = put_number(p, civil.second, 2);
    *p++ = '-';
    p = put_number(p, millis, 3);
    // Each attempt starts again from here, so a new number replaces the previous suffix instead of
    // being added after it.
    char* stem_end = p;
    int fd = -1;
    for (int suffix = 0; suffix <= kMaxSameNameSuffix && fd < 0; ++suffix) {
        p = stem_end;
        if (suffix > 0) {
            *p++ = '-';
            p = put_number(p, static_cast<uint64_t>(suffix), 1);
        }
        p = put_text(p, kLogSuffix);
        *p = '\0';
        // O_EXCL makes a taken name fail with EEXIST instead of overwriting an earlier report.
        fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        safe_write(STDERR_FILENO, "[diagnostics] не удалось сохранить отчёт о сбое\n");
        return;
    }

    // The buffer is not checked while it is filled. It suffices because the prefix is below 256
    // bytes and the suffix below 64, and the rest is a timestamp, short literals and one address;
    // longer literals need the sum checked again.
    char line[512];
    char* l =
        put_text(line, std::string_view(g_signal_header_prefix, g_signal_header_prefix_length));
    l = put_number(l, civil.year, 4);
    *l++ = '-';
    l = put_number(l, civil.month, 2);
    *l++ = '-';
    l = put_number(l, civil.day, 2);
    *l++ = 'T';
    l = put_number(l, civil.hour, 2);
    *l++ = ':';
    l = put_number(l, civil.minute, 2);
    *l++ = ':';
    l = put_number(l, civil.second, 2);
    *l++ = 'Z';
    l = put_text(l, std::string_view(g_signal_header_suffix, g_signal_header_suffix_length));
    l = put_text(l, "--- паника ---\nфатальный сигнал ");
    l = put_text(l, signal_name(signal));
    l = put_text(l, "\nместо: ");
    // Only the memory faults carry an address in si_addr; for SIGABRT the field has no such
    // meaning.
    if ((signal == SIGSEGV || signal == SIGBUS) && info) {
        l = put_text(l, "адрес ");
        l = put_hex(l, reinterpret_cast<uintptr_t>(info->si_addr));
    } else {
        l = put_text(l, "неизвестно");
    }
    l = put_text(l, "\n--- backtrace ---\n");
    // The header goes out before the stack is walked, so it is already in the file if unwinding a
    // damaged stack faults again.
    safe_write(fd, line, static_cast<size_t>(l - line));

    void* frames[kMaxFrames];
    int count = ::backtrace(frames, kMaxFrames);
    ::backtrace_symbols_fd(frames, count, fd);
    safe_write(fd, "--- последние действия ---\n");

    // The ring is read only when no thread holds its lock (the faulting one included).
    SharedDiagState* shared = g_installed.load(std::memory_order_acquire);
    // If the lock is taken, the section stays empty: waiting could hang for good when the
    // interrupted thread is the holder.
    if (shared && shared->try_lock_for_signal()) {
        shared->write_actions_for_signal(fd);
        shared->unlock_for_signal();
    }
    safe_write(fd, "\n");
    ::close(fd);

    safe_write(STDERR_FILENO, "[diagnostics] отчёт о сбое сохранён: ");
    // p still points at the terminator of the name that was opened, so the length covers the full
    // path with any number.
    safe_write(STDERR_FILENO, path, static_cast<size_t>(p - path));
    safe_write(STDERR_FILENO, "\n");
}

void fatal_signal_handler(int signal, siginfo_t* info, void*) {
    // SA_RESETHAND has already restored the default action, so a fault in here ends the process.
    if (!t_in_hook && !t_panic_escaped && !g_signal_in_progress.exchange(true))
        write_signal_report(signal, info);
    // Raising the signal again under the default action makes the process end by that same signal,
    // so its parent sees the true cause.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ::sigaction(signal, &standard, nullptr);
    ::raise(signal);
}

// Rethrowing is the way to learn the type of the exception in flight. An escaped panic was already
// reported by the hook, so the flag silences the signal handler for the coming abort; another
// exception leaves it clear, and SIGABRT then writes a report.
void on_terminate() {
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const tessil::PanicException&) {
            t_panic_escaped = true;
        } catch (...) {
        }
    }
    // A terminate handler should not return; std::abort covers one that does and the case of none.
    if (g_previous_terminate)
        g_previous_terminate();
    std::abort();
}

void install_signal_handlers(const std::filesystem::path& log_dir) {
    std::string dir = log_dir.string();
    // A path that does not fit leaves the signal handlers uninstalled, while the panic hook set
    // earlier keeps working.
    if (dir.size() >= kSignalPathMax)
        return;
    std::memcpy(g_signal_log_dir, dir.data(), dir.size());
    g_signal_log_dir_length = dir.size();
    std::string prefix = fmt::format("{} {} — отчёт от ", kProductName, kProductVersion);
    std::string suffix = fmt::format(" ({}/{})\n", kOsName, kArchName);
    if (prefix.size() >= sizeof g_signal_header_prefix ||
        suffix.size() >= sizeof g_signal_header_suffix)
        return;
    std::memcpy(g_signal_header_prefix, prefix.data(), prefix.size());
    g_signal_header_prefix_length = prefix.size();
    std::memcpy(g_signal_header_suffix, suffix.data(), suffix.size());
    g_signal_header_suffix_length = suffix.size();

    // The first backtrace() loads libgcc's unwinder, which allocates: do it here, not in the
    // handler.
    void* warm[2];
    ::backtrace(warm, 2);

    // A stack overflow on the installing (main) thread needs a stack of its own to report on.
    stack_t current{};
    // An alternate stack that is already set up, for instance by a sanitizer runtime, is kept.
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
        // Static, because the kernel goes on using the memory after this function returns.
        static char alternate_stack[64 * 1024];
        stack_t ours{};
        ours.ss_sp = alternate_stack;
        ours.ss_size = sizeof alternate_stack;
        ::sigaltstack(&ours, nullptr);
    }

    struct sigaction action {};
    action.sa_sigaction = fatal_signal_handler;
    // SA_SIGINFO supplies the fault address and SA_ONSTACK selects the alternate stack. SA_NODEFER
    // leaves the signal unblocked inside the handler, so the final raise takes effect at once.
    action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : kFatalSignals)
        ::sigaction(signal, &action, nullptr);
}

} // namespace

void RecentActions::push(std::string line) {
    // In a full ring the slot after the newest line is the oldest one, m_first. With a capacity of
    // 3 and m_first 0, a fourth line overwrites slot 0 and m_first becomes 1, so reading runs 1,
    // 2, 0.
    if (m_size == kRecentActionsCapacity) {
        m_lines[m_first] = std::move(line);
        m_first = (m_first + 1) % kRecentActionsCapacity;
        return;
    }
    m_lines[(m_first + m_size) % kRecentActionsCapacity] = std::move(line);
    ++m_size;
}

std::string RecentActions::joined() const {
    std::string out;
    for (size_t i = 0; i < m_size; ++i) {
        if (i > 0)
            out += '\n';
        out += m_lines[(m_first + i) % kRecentActionsCapacity];
    }
    return out;
}

// Gives the same text as joined(), line by line and without building a string, so that the signal
// path can use it.
void RecentActions::write_to_fd(int fd) const {
    for (size_t i = 0; i < m_size; ++i) {
        const std::string& line = m_lines[(m_first + i) % kRecentActionsCapacity];
        if (i > 0)
            safe_write(fd, "\n");
        safe_write(fd, line);
    }
}

SharedDiagState::Guard::~Guard() {
    // The holder is cleared before unlocking; afterwards another thread might already have stored
    // its id, and this store would wipe it out.
    m_owner.m_holder.store(std::thread::id{}, std::memory_order_release);
    m_owner.m_mutex.unlock();
}

SharedDiagState::Guard SharedDiagState::lock() {
    m_mutex.lock();
    m_holder.store(std::this_thread::get_id(), std::memory_order_release);
    return Guard(*this);
}

bool SharedDiagState::held_by_this_thread() const {
    // Reliable without the lock: a thread's id is stored only by that thread while it holds the
    // mutex, so a concurrent change by others can never make it match.
    return m_holder.load(std::memory_order_acquire) == std::this_thread::get_id();
}

DiagState& SharedDiagState::state_for_holder() {
    // The reference bypasses the guard, so it is handed out only to the thread that already holds
    // the lock.
    VERIFY(held_by_this_thread());
    return m_state;
}

bool SharedDiagState::try_lock_for_signal() {
    // Leaves m_holder unset, so it pairs with unlock_for_signal and not with a Guard.
    return m_mutex.try_lock();
}

void SharedDiagState::unlock_for_signal() {
    m_mutex.unlock();
}

void SharedDiagState::write_actions_for_signal(int fd) const {
    m_state.recent_actions.write_to_fd(fd);
}

std::string format_utc_timestamp(std::chrono::system_clock::time_point time) {
    CivilTime c = civil_from_seconds(read_clock(time).seconds);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour,
                       c.minute, c.second);
}

// Fixed-width fields make names of different milliseconds sort by time, which prune_crash_logs
// relies on. Five milliseconds after the epoch gives "crash-19700101-000000-005.log".
std::string crash_log_file_name(std::chrono::system_clock::time_point time) {
    ClockReading reading = read_clock(time);
    CivilTime c = civil_from_seconds(reading.seconds);
    return fmt::format("crash-{:04}{:02}{:02}-{:02}{:02}{:02}-{:03}.log", c.year, c.month, c.day,
                       c.hour, c.minute, c.second, reading.millis);
}

std::vector<std::filesystem::path>
list_crash_logs(const std::vector<std::filesystem::directory_entry>& listing) {
    std::vector<std::filesystem::path> counted;
    for (const auto& entry : listing) {
        if (is_counted_name(entry.path().filename().native()))
            counted.push_back(entry.path());
    }
    return counted;
}

void prune_crash_logs(const std::filesystem::path& log_dir,
                      const std::filesystem::path& just_written) {
    std::error_code error;
    // A folder that cannot be opened ends the pruning quietly, as the report itself is already
    // written.
    std::filesystem::directory_iterator it(log_dir, error);
    if (error)
        return;
    std::vector<std::filesystem::directory_entry> listing;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        listing.push_back(*it);
    }
    std::vector<std::filesystem::path> groups[2];
    bool holds_just_written[2] = {false, false};
    for (auto& path : list_crash_logs(listing)) {
        size_t group = path.filename().native().starts_with(kCrashPrefix) ? 0 : 1;
        // The new report is kept out of the candidates, so it survives even if the clock went back
        // and its name sorts as the oldest.
        if (path.filename() == just_written.filename()) {
            holds_just_written[group] = true;
            continue;
        }
        groups[group].push_back(std::move(path));
    }
    for (size_t group = 0; group < 2; ++group) {
        auto& paths = groups[group];
        // The new report takes one of the kept places in its own group: with a limit of 10, nine
        // others stay there and ten in the other group.
        size_t keep = kCrashLogsKept - (holds_just_written[group] ? 1 : 0);
        if (paths.size() <= keep)
            continue;
        // Names start with the timestamp, so the oldest come first and the surplus is removed from
        // the front.
        std::sort(paths.begin(), paths.end());
        for (size_t i = 0; i < paths.size() - keep; ++i)
            std::filesystem::remove(paths[i], error);
    }
}

SharedDiagState* installed_diag_state() {
    return g_installed.load(std::memory_order_acquire);
}

void install_crash_reporter() {
    // Without a usable log folder nothing is installed, and record_action stays without effect.
    auto log_dir = app_log_dir();
    if (!log_dir)
        return;
    if (create_private_dirs(*log_dir).is_error())
        return;
    DiagState state{std::string(kProductName), std::string(kProductVersion), *log_dir, {}};
    // Never freed: the hook and record_action may run until the last instruction of the process.
    auto* shared = new SharedDiagState(std::move(state));
    SharedDiagState* expected = nullptr;
    // Only the first installation wins; a later call frees its own state and leaves the hooks as
    // they are, so the panic hook is not chained to itself.
    if (!g_installed.compare_exchange_strong(expected, shared, std::memory_order_acq_rel)) {
        delete shared;
        return;
    }
    // The earlier hook is taken out first and moved into the new one, which calls it after the
    // report is written.
    tessil::PanicHook previous = tessil::take_panic_hook();
    tessil::set_panic_hook([shared, previous = std::move(previous)](const tessil::PanicInfo& info) {
        crash_report_hook(*shared, previous, info);
    });
    install_signal_handlers(*log_dir);
    g_previous_terminate = std::set_terminate(on_terminate);
}

void record_action(std::string text) {
    SharedDiagState* shared = g_installed.load(std::memory_order_acquire);
    // A call from inside a locked section of this thread (the hook's own work) is dropped
    // rather than deadlocking.
    if (!shared || shared->held_by_this_thread())
        return;
    auto guard = shared->lock();
    // The time is read under the lock, so lines enter the ring in the order in which their
    // timestamps were taken.
    std::string line = format_utc_timestamp(std::chrono::system_clock::now());
    line += ' ';
    line += text;
    guard->recent_actions.push(std::move(line));
}

} // namespace pairwick
