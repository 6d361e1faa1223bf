#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/product.h"
#include "tessil/result.h"

namespace pairwick {

inline constexpr std::size_t kRecentActionsCapacity = 500;
// Reports kept per name prefix ("crash-", "diagnostics-") after each report.
inline constexpr std::size_t kCrashLogsKept = 10;

// The recent-actions ring: room for kRecentActionsCapacity lines is allocated once; a full ring
// drops its oldest line before taking a new one, so appending never grows the storage.
class RecentActions {
  public:
    void push(std::string line);
    std::size_t size() const { return m_size; }
    // The lines, oldest first, joined with line feeds.
    std::string joined() const;
    // The same text written straight to a descriptor, without allocating (fatal-signal path).
    void write_to_fd(int fd) const;

  private:
    std::array<std::string, kRecentActionsCapacity> m_lines;
    std::size_t m_first{0};
    std::size_t m_size{0};
};

struct DiagState {
    std::string app_name;
    std::string version;
    std::filesystem::path log_dir;
    RecentActions recent_actions;
};

// The process-wide DiagState behind its one mutex. The lock remembers which thread holds it, so
// that a panic raised on that thread while it holds the lock still gets its report instead of
// deadlocking the hook. A holder that unwinds leaves the state usable for later callers.
class SharedDiagState {
  public:
    class Guard {
      public:
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();
        DiagState& operator*() { return m_owner.m_state; }
        DiagState* operator->() { return &m_owner.m_state; }

      private:
        friend class SharedDiagState;
        explicit Guard(SharedDiagState& owner) : m_owner(owner) {}
        SharedDiagState& m_owner;
    };

    explicit SharedDiagState(DiagState state) : m_state(std::move(state)) {}
    Guard lock();
    bool held_by_this_thread() const;
    // The state, for the thread that already holds the lock.
    DiagState& state_for_holder();

    // For the fatal-signal handler, which must not wait: the lock when it is free, the ring
    // written without allocating, the unlock.
    bool try_lock_for_signal();
    void write_actions_for_signal(int fd) const;
    void unlock_for_signal();

  private:
    std::mutex m_mutex;
    std::atomic<std::thread::id> m_holder{};
    DiagState m_state;
};

// Resolves the log folder, creates it, makes the DiagState, installs the panic hook (chained to
// the previous one) and the fatal-signal handlers (SIGSEGV, SIGBUS, SIGABRT). Once per process;
// a later call does nothing. When there is no home folder or the folder cannot be made, nothing
// is installed.
void install_crash_reporter();

// The installed state, or null before installation.
SharedDiagState* installed_diag_state();

// Appends "<UTC time> <text>" to the recent-actions ring; dropped before installation. Callable
// from any thread.
void record_action(std::string text);

// YYYY-MM-DDTHH:MM:SSZ; a time before 1970 counts as 1970-01-01T00:00:00Z.
std::string format_utc_timestamp(std::chrono::system_clock::time_point time);

// crash-YYYYMMDD-HHMMSS-mmm.log for the given time.
std::string crash_log_file_name(std::chrono::system_clock::time_point time);

// The counted files of a folder listing (valid UTF-8 names beginning with "crash-" or
// "diagnostics-" and ending in ".log"), in listing order.
std::vector<std::filesystem::path>
list_crash_logs(const std::vector<std::filesystem::directory_entry>& listing);

// Writes `text` to a new file in `log_dir` named `base_name` (which ends in ".log"); when that
// name is taken (a report of the same millisecond), "-1", "-2"... go before ".log". Returns the
// path written, or "{message} (os error {n})".
tessil::ErrorOr<std::filesystem::path> write_crash_report_file(const std::filesystem::path& log_dir,
                                                               std::string_view base_name,
                                                               std::string_view text);

// Deletes, per prefix, all counted files but the newest kCrashLogsKept by name; `just_written`
// is never deleted.
void prune_crash_logs(const std::filesystem::path& log_dir,
                      const std::filesystem::path& just_written);

} // namespace pairwick
