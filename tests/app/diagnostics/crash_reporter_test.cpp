/*
 * Tests the crash reporter at two levels. Time stamps, file names, listing and pruning are called
 * directly, while installation, panics and fatal signals are tried in a child process. For those,
 * run_child starts this binary again with one scenario and a temporary state folder, and brings
 * back its output and wait status. The parent then reads the reports left in that folder, using
 * check_report and action_texts to take them apart. Parent and scenario are tied only by the
 * scenario's name and by the messages and actions both spell out, so they have to be changed
 * together.
 */
#include "app/diagnostics/crash_reporter.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_folder.h"
#include "tessil/fd.h"
#include "tessil/panic.h"
#include "tessil/runtime.h"

extern char** environ;

namespace pairwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

using testing::names_in;
using testing::read_file;

void touch(const fs::path& path) {
    std::ofstream(path) << "old\n";
}

// Callers take front() as the oldest report and back() as the newest. That rests on names_in
// giving sorted names, and on the time stamp in each name making name order follow time.
std::vector<std::string> crash_reports_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (auto& name : names_in(folder)) {
        if (name.starts_with("crash-"))
            names.push_back(name);
    }
    return names;
}

// sys_days counts days in UTC, so the result does not depend on the time zone of the machine. The
// fraction carries what the file name shows as milliseconds.
system_clock::time_point utc(int year, unsigned month, unsigned day, int hour, int minute,
                             int second, microseconds fraction = {}) {
    sys_days date = std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day);
    return system_clock::time_point(date) + hours(hour) + minutes(minute) + seconds(second) +
           fraction;
}

TEST(CrashReporter, utc_timestamp_and_file_name) {
    // 42'900 microseconds are 42.9 ms; the name must show 042, so the fraction is cut off, not
    // rounded to 043.
    auto reading = utc(2024, 3, 5, 7, 8, 9, microseconds(42'900));
    EXPECT_EQ(format_utc_timestamp(reading), "2024-03-05T07:08:09Z");
    EXPECT_EQ(crash_log_file_name(reading), "crash-20240305-070809-042.log");

    // A clock set before 1970 is held at the epoch, not turned into a date in 1969 or a negative
    // fraction.
    auto before_epoch = system_clock::time_point(seconds(-5));
    EXPECT_EQ(format_utc_timestamp(before_epoch), "1970-01-01T00:00:00Z");
    EXPECT_EQ(crash_log_file_name(before_epoch), "crash-19700101-000000-000.log");

    // The leap-year rule for centuries: 2000 divides by 400 and has a 29 February, 2100 does not,
    // so a day after 28 February 2100 is 1 March.
    EXPECT_EQ(format_utc_timestamp(utc(2000, 2, 29, 23, 59, 59)), "2000-02-29T23:59:59Z");
    EXPECT_EQ(format_utc_timestamp(utc(2100, 2, 28, 0, 0, 0) + hours(24)), "2100-03-01T00:00:00Z");
    EXPECT_EQ(format_utc_timestamp(utc(1999, 12, 31, 23, 59, 59) + seconds(1)),
              "2000-01-01T00:00:00Z");
}

TEST(CrashReporter, counted_files_of_a_listing) {
    const testing::TempFolder folder;
    // Each rejected name breaks one part of the rule: another ending, another prefix, a capital
    // letter, a missing dash, and a byte that is not valid UTF-8.
    for (const char* name : {"crash-1.log", "diagnostics-x.log", "crash-1.txt", "other.log",
                             "Crash-2.log", "diagnostics.log", "crash-\xff.log"})
        touch(folder / name);
    std::vector<fs::directory_entry> listing(fs::directory_iterator(folder), {});
    std::vector<std::string> counted;
    for (const auto& path : list_crash_logs(listing))
        counted.push_back(path.filename().string());
    // A directory is listed in no particular order, so the names are sorted before the comparison.
    std::sort(counted.begin(), counted.end());
    EXPECT_EQ(counted, (std::vector<std::string>{"crash-1.log", "diagnostics-x.log"}));
}

// On a name already taken, the writer puts a counter before the extension and tries on, so that no
// report replaces another.
TEST(CrashReporter, reports_of_one_millisecond_get_numbered_names) {
    const testing::TempFolder folder;
    const std::string base = "crash-20240305-070809-042.log";
    std::vector<fs::path> written;
    for (const char* text : {"first", "second", "third"}) {
        auto path = write_crash_report_file(folder, base, text);
        ASSERT_FALSE(path.is_error()) << path.error().text();
        written.push_back(path.value());
    }
    EXPECT_EQ(written[0].filename(), base);
    EXPECT_EQ(written[1].filename(), "crash-20240305-070809-042-1.log");
    EXPECT_EQ(written[2].filename(), "crash-20240305-070809-042-2.log");
    // Reading the first file after all three writes shows that the later ones did not overwrite
    // it.
    EXPECT_EQ(read_file(written[0]), "first");
    EXPECT_EQ(read_file(written[2]), "third");

    // The writer does not create the folder; it hands back the system's error text, which the
    // reporter prints when saving fails.
    auto missing = write_crash_report_file(folder / "gone", base, "x");
    ASSERT_TRUE(missing.is_error());
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

TEST(CrashReporter, retention_keeps_ten_per_prefix_and_never_the_new_report) {
    struct Case {
        const char* name;
        int older_crashes;
        int newer_crashes; // named after the new report (a clock that went back)
        int diagnostics;
        int expected_crashes;
        int expected_diagnostics;
    };
    // The expected crash count includes the new report: 3 older ones and the new one make 4. The
    // two prefixes are counted apart, so ten diagnostics files take no place from the crash
    // reports.
    const Case cases[] = {
        {"eleven older reports plus the new one", 11, 0, 0, 10, 0},
        {"nine older: nothing deleted", 9, 0, 0, 10, 0},
        {"ten diagnostics files do not push out the new report", 3, 0, 10, 4, 10},
        {"twelve diagnostics files lose their two oldest", 0, 0, 12, 1, 10},
        {"reports named after the new one", 0, 12, 0, 10, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::TempFolder folder;
        for (int i = 0; i < c.older_crashes; ++i)
            touch(folder / fmt::format("crash-20200101-000000-{:03}.log", i));
        for (int i = 0; i < c.newer_crashes; ++i)
            touch(folder / fmt::format("crash-20990101-000000-{:03}.log", i));
        for (int i = 0; i < c.diagnostics; ++i)
            touch(folder / fmt::format("diagnostics-{:02}.log", i));
        touch(folder / "unrelated.txt");
        fs::path just_written = folder / "crash-20240305-070809-042.log";
        touch(just_written);

        prune_crash_logs(folder, just_written);

        auto names = names_in(folder);
        auto count = [&](std::string_view prefix) {
            return std::count_if(names.begin(), names.end(),
                                 [&](const std::string& n) { return n.starts_with(prefix); });
        };
        EXPECT_TRUE(fs::exists(just_written));
        EXPECT_TRUE(fs::exists(folder / "unrelated.txt"));
        EXPECT_EQ(count("crash-"), c.expected_crashes);
        EXPECT_EQ(count("diagnostics-"), c.expected_diagnostics);
        // With the new report there are 12, so the two oldest, 000 and 001, go and 002 is the
        // oldest left.
        if (c.older_crashes == 11) {
            EXPECT_FALSE(fs::exists(folder / "crash-20200101-000000-001.log"));
            EXPECT_TRUE(fs::exists(folder / "crash-20200101-000000-002.log"));
        }
        // Twelve files numbered 00 to 11: the limit of ten removes 00 and 01.
        if (c.diagnostics == 12) {
            EXPECT_FALSE(fs::exists(folder / "diagnostics-01.log"));
            EXPECT_TRUE(fs::exists(folder / "diagnostics-02.log"));
        }
        // Here the new report has the oldest name of 13 and would go first by name alone. It keeps
        // its place, leaving nine for the others: 000 to 002 go, 003 to 011 stay.
        if (c.newer_crashes == 12) {
            EXPECT_FALSE(fs::exists(folder / "crash-20990101-000000-002.log"));
            EXPECT_TRUE(fs::exists(folder / "crash-20990101-000000-003.log"));
        }
    }
}

// ---- Whole-process cases: the reporter installs once per process, so each case runs in a
// fresh child of this test binary (a DISABLED_ test below, selected by filter). ----

struct ChildRun {
    // False when the deadline passed and the child had to be killed; status then describes that
    // kill and says nothing about the scenario.
    bool finished = false;
    // The raw value from waitpid, to be read with the W macros only.
    int status = 0;
    // Holds stdout as well, since both streams of the child go into one pipe.
    std::string stderr_text;
    fs::path log_dir;
};

// Runs one scenario in a fresh process and waits for it for at most about a minute. Arguments and
// environment are built before the fork: the test process may have other threads, and after a fork
// the child may then make only async-signal-safe calls until it execs.
ChildRun run_child(const std::string& scenario, const fs::path& state_home,
                   const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env_strings;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        // The parent's GoogleTest settings, such as a filter, sharding or an output file, must not
        // reach the child. The old XDG_STATE_HOME goes too, because with two entries of one name a
        // lookup may find the first.
        if (!text.starts_with("XDG_STATE_HOME=") && !text.starts_with("GTEST_"))
            env_strings.emplace_back(text);
    }
    env_strings.push_back("XDG_STATE_HOME=" + state_home.string());
    for (const auto& extra : extra_env)
        env_strings.push_back(extra);
    // These pointers lead into env_strings, which must not grow or change from here on.
    std::vector<char*> envp;
    for (auto& text : env_strings)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=CrashReporterChild.DISABLED_" + scenario;
    std::string also = "--gtest_also_run_disabled_tests";
    // The link names the running binary whatever argv[0] or the current folder say.
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    char* argv[] = {exe.data(), filter.data(), also.data(), nullptr};

    // Close-on-exec drops the child's two original descriptors at the exec. The copies made by
    // dup2 do not inherit the flag and stay open as its output.
    int pipe_fds[2];
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    // If the exec fails, _exit ends the child without running the parent's exit handlers or
    // flushing its copied buffers, and the parent sees status 127.
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::dup2(pipe_fds[1], STDERR_FILENO);
        ::execve(exe.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);

    ChildRun run;
    run.log_dir = state_home / "com.noxaria.desktop";
    auto deadline = steady_clock::now() + seconds(60);
    char buffer[4096];
    // Reading while the child runs keeps it from blocking on a full pipe. The 100 ms poll lets the
    // deadline be checked even when the child prints nothing.
    while (steady_clock::now() < deadline) {
        pollfd entry{pipe_fds[0], POLLIN, 0};
        if (::poll(&entry, 1, 100) > 0) {
            ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
            // Zero means that every write end is closed, normally because the child has ended. The
            // parent had to close its own copy above, or this would not come.
            if (got <= 0)
                break;
            run.stderr_text.append(buffer, static_cast<size_t>(got));
        }
    }
    ::close(pipe_fds[0]);
    // The child's pidfd turns readable when it ends; the deadline only turns a hang into a failure.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd ended{pidfd, POLLIN, 0};
    // poll takes a negative timeout as no limit, so a deadline already past must not get that far;
    // the child then counts as hung.
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    run.finished = pidfd >= 0 && left > 0 && tessil::retry_on_interrupt([&] {
                                                 return ::poll(&ended, 1, static_cast<int>(left));
                                             }) == 1;
    if (pidfd >= 0)
        ::close(pidfd);
    // The kill has to come before waitpid, which would otherwise wait on a hung child for good.
    // The pid cannot have been reused, as the child is not reaped yet.
    if (!run.finished)
        ::kill(pid, SIGKILL);
    tessil::retry_on_interrupt([&] { return ::waitpid(pid, &run.status, 0); });
    return run;
}

// WEXITSTATUS means something only after WIFEXITED. GoogleTest exits with 1 when a check fails, so
// a failed expectation inside a scenario shows up here.
bool exited_cleanly(const ChildRun& run) {
    return run.finished && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
}

// Checks a report's layout; returns its recent-action lines.
std::vector<std::string> check_report(const std::string& text, const std::string& message) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    EXPECT_TRUE(text.ends_with("\n"));
    EXPECT_GE(lines.size(), 7u);
    // The expectation above does not stop the function, and the fixed indices below need the
    // lines. Seven is the least a report can have: five fixed lines, one frame and the actions
    // header.
    if (lines.size() < 7)
        return {};
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("Pairwick 2\\.1\\.23 — отчёт от "
                                                      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ "
                                                      "\\(linux/x86_64\\)")))
        << lines[0];
    EXPECT_EQ(lines[1], "--- паника ---");
    EXPECT_EQ(lines[2], message);
    // The place has to be the panic's call in this file, not a line inside the reporter or the
    // panic function.
    EXPECT_TRUE(
        std::regex_match(lines[3], std::regex("место: .*crash_reporter_test\\.cpp:\\d+:\\d+")))
        << lines[3];
    EXPECT_EQ(lines[4], "--- backtrace ---");
    auto actions_header = std::find(lines.begin(), lines.end(), "--- последние действия ---");
    EXPECT_NE(actions_header, lines.end());
    // The first five lines have indices 0 to 4, so a header at 6 or later leaves room for a frame
    // at 5.
    EXPECT_GE(actions_header - lines.begin(), 6) << "at least one frame";
    // With the header missing, adding one would step past the end, so the result is an empty list
    // instead.
    return std::vector<std::string>(
        actions_header == lines.end() ? lines.end() : actions_header + 1, lines.end());
}

const std::regex kActionLine("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ (.*)");

// Drops the time stamps, which differ from run to run, so that tests can compare exact lists. A
// line that does not match fails the check and is passed on whole, which shows it in the
// comparison too.
std::vector<std::string> action_texts(const std::vector<std::string>& lines) {
    std::vector<std::string> texts;
    for (const auto& line : lines) {
        std::smatch match;
        EXPECT_TRUE(std::regex_match(line, match, kActionLine)) << line;
        texts.push_back(match.size() > 1 ? match[1].str() : line);
    }
    return texts;
}

TEST(CrashReporter, panics_on_a_thread_in_a_task_and_in_a_blocking_job_each_write_a_report) {
    struct Case {
        const char* scenario;
        const char* message;
    };
    for (const Case& c : {Case{"panic_on_plain_thread", "boom 42 on a thread"},
                          Case{"panic_in_task", "boom in a task"},
                          Case{"panic_in_blocking_job", "boom in a blocking job"}}) {
        SCOPED_TRACE(c.scenario);
        const testing::TempFolder home;
        ChildRun run = run_child(c.scenario, home);
        ASSERT_TRUE(exited_cleanly(run)) << run.stderr_text;
        // The scenario prints this line after the panic, so it shows that the panic stayed within
        // its thread, task or job.
        EXPECT_NE(run.stderr_text.find("process goes on"), std::string::npos) << run.stderr_text;

        auto reports = crash_reports_in(run.log_dir);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_TRUE(std::regex_match(reports[0], std::regex("crash-\\d{8}-\\d{6}-\\d{3}\\.log")));
        auto actions = action_texts(check_report(read_file(run.log_dir / reports[0]), c.message));
        // The scenario records one action before installation as well; its absence from this list
        // shows that such actions are dropped.
        EXPECT_EQ(actions, (std::vector<std::string>{"старт 2.1.23", "перед паникой"}));

        EXPECT_NE(run.stderr_text.find("[diagnostics] отчёт о сбое сохранён: " +
                                       (run.log_dir / reports[0]).string()),
                  std::string::npos);
        EXPECT_NE(run.stderr_text.find("panicked at"), std::string::npos)
            << "the previous hook still runs";
    }
}

// The panic's report is the one report: the abort that follows the escape writes none.
TEST(CrashReporter, a_panic_escaping_a_plain_thread_writes_one_report) {
    const testing::TempFolder home;
    ChildRun run = run_child("panic_escaping_plain_thread", home);
    ASSERT_TRUE(run.finished) << run.stderr_text;
    // An exception that leaves a thread's function ends in std::terminate and abort. SIGABRT alone
    // gets a report in the "abort" scenario, so here the reporter has to know that one is already
    // written.
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGABRT) << run.status;
    auto reports = crash_reports_in(run.log_dir);
    ASSERT_EQ(reports.size(), 1u) << run.stderr_text;
    check_report(read_file(run.log_dir / reports[0]), "boom escaping a thread");
}

TEST(CrashReporter, ring_keeps_the_newest_500_and_odd_payloads_are_named) {
    const testing::TempFolder home;
    ChildRun run = run_child("ring_and_payload", home);
    ASSERT_TRUE(exited_cleanly(run)) << run.stderr_text;
    auto reports = crash_reports_in(run.log_dir);
    ASSERT_EQ(reports.size(), 2u);
    // First report: 501 actions recorded after one dropped before installation.
    auto actions =
        action_texts(check_report(read_file(run.log_dir / reports[0]), "неизвестный тип паники"));
    // The scenario records 0 to 500, which is 501 actions for 500 places; "действие 0" falls out
    // and 1 becomes the oldest.
    ASSERT_EQ(actions.size(), 500u);
    EXPECT_EQ(actions.front(), "действие 1");
    EXPECT_EQ(actions.back(), "действие 500");

    // A new home, so that the reports of the first child do not count here.
    const testing::TempFolder second_home;
    run = run_child("empty_ring", second_home);
    ASSERT_TRUE(exited_cleanly(run)) << run.stderr_text;
    reports = crash_reports_in(run.log_dir);
    ASSERT_EQ(reports.size(), 1u);
    std::string text = read_file(run.log_dir / reports[0]);
    EXPECT_TRUE(text.starts_with("Pairwick 2.1.23 — отчёт от "));
    // With no actions the header is followed by one empty line, which ends the report.
    EXPECT_TRUE(text.ends_with("--- последние действия ---\n\n"));
    // A message of two lines is kept as it is, with the place line right after it.
    EXPECT_NE(text.find("\nline one\nline two\nместо: "), std::string::npos);
}

TEST(CrashReporter, retention_in_a_running_process_keeps_ten) {
    const testing::TempFolder home;
    fs::path log_dir = home / "com.noxaria.desktop";
    fs::create_directories(log_dir);
    // Eleven old reports and the child's own make 12, so the child has to delete 000 and 001,
    // leaving 002 in front.
    for (int i = 0; i < 11; ++i)
        touch(log_dir / fmt::format("crash-20200101-000000-{:03}.log", i));
    ChildRun run = run_child("panic_on_plain_thread", home);
    ASSERT_TRUE(exited_cleanly(run)) << run.stderr_text;
    auto reports = crash_reports_in(log_dir);
    EXPECT_EQ(reports.size(), 10u);
    EXPECT_EQ(reports.front(), "crash-20200101-000000-002.log");
    EXPECT_FALSE(reports.back().starts_with("crash-2020")) << "the new report is kept";
}

TEST(CrashReporter, panic_while_this_thread_holds_the_state_lock_does_not_deadlock) {
    const testing::TempFolder home;
    ChildRun run = run_child("panic_under_lock", home);
    // A deadlock shows up as a child that had to be killed at the deadline, so this is checked
    // before its exit status.
    ASSERT_TRUE(run.finished) << "child hung: " << run.stderr_text;
    ASSERT_TRUE(exited_cleanly(run)) << run.stderr_text;
    auto reports = crash_reports_in(run.log_dir);
    ASSERT_EQ(reports.size(), 2u);
    std::string first = read_file(run.log_dir / reports[0]);
    std::string second = read_file(run.log_dir / reports[1]);
    // Both panics can fall into one millisecond. The second name then gets "-1" before ".log", and
    // as "-" sorts before "." it comes first in the listing.
    if (first.find("under lock") == std::string::npos)
        std::swap(first, second);
    // The action list is complete even though the panicking thread held the lock; the later action
    // belongs to the second report alone.
    EXPECT_EQ(action_texts(check_report(first, "under lock")),
              std::vector<std::string>{"старт 2.1.23"});
    EXPECT_EQ(action_texts(check_report(second, "after the lock")),
              (std::vector<std::string>{"старт 2.1.23", "после блокировки"}));
}

TEST(CrashReporter, without_a_log_folder_nothing_is_installed) {
    const testing::TempFolder home;
    fs::path blocker = home / "state";
    touch(blocker); // a file where the log folder's parent should be
    ChildRun run = run_child("panic_on_plain_thread", blocker);
    ASSERT_TRUE(exited_cleanly(run)) << run.stderr_text;
    // Not even a failure line is printed: without a folder the panic goes to the earlier hook
    // alone. The clean exit shows that recording actions still works in this state.
    EXPECT_EQ(run.stderr_text.find("[diagnostics]"), std::string::npos);
    EXPECT_NE(run.stderr_text.find("panicked at"), std::string::npos);
}

TEST(CrashReporter, log_folder_removed_after_start_prints_the_failure_line) {
    const testing::TempFolder home;
    ChildRun run = run_child("log_dir_removed", home);
    ASSERT_TRUE(exited_cleanly(run)) << run.stderr_text;
    // The reporter does not make the folder again; it prints the system's error and lets the
    // process go on.
    EXPECT_NE(run.stderr_text.find("[diagnostics] не удалось сохранить отчёт о сбое: No such file "
                                   "or directory (os error 2)"),
              std::string::npos)
        << run.stderr_text;
    EXPECT_NE(run.stderr_text.find("panicked at"), std::string::npos);
}

TEST(CrashReporter, fatal_signal_leaves_a_report_and_still_kills) {
    for (int expected_signal : {SIGSEGV, SIGABRT}) {
        SCOPED_TRACE(strsignal(expected_signal));
        const testing::TempFolder home;
        ChildRun run = run_child(expected_signal == SIGSEGV ? "segfault" : "abort", home);
        ASSERT_TRUE(run.finished);
        // The child must die of the signal itself and not exit with a code, so that whoever
        // started it still sees the true cause.
        ASSERT_TRUE(WIFSIGNALED(run.status)) << run.stderr_text;
        EXPECT_EQ(WTERMSIG(run.status), expected_signal);
        auto reports = crash_reports_in(run.log_dir);
        ASSERT_EQ(reports.size(), 1u) << run.stderr_text;
        std::string text = read_file(run.log_dir / reports[0]);
        EXPECT_TRUE(text.starts_with("Pairwick 2.1.23 — отчёт от ")) << text;
        // Only the memory fault has an address to report; the abort has no such line.
        EXPECT_NE(text.find(expected_signal == SIGSEGV ? "фатальный сигнал SIGSEGV\nместо: адрес 0x"
                                                       : "фатальный сигнал SIGABRT\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("--- backtrace ---\n"), std::string::npos);
        EXPECT_NE(text.find("test_app"), std::string::npos) << "frames of this binary";
        // The pattern allows two actions directly after the header and nothing before them, so the
        // one recorded before installation must be missing here too.
        EXPECT_TRUE(std::regex_search(
            text, std::regex("--- последние действия ---\n\\S+Z старт 2\\.1\\.23\n\\S+Z перед "
                             "сигналом\n$")))
            << text;
    }
}

// ---- The child scenarios. ----

void install_and_start() {
    // The first action comes before the installation on purpose: no report may contain it, and the
    // exact lists in the parent tests would show it.
    record_action("до установки");
    install_crash_reporter();
    record_action("старт 2.1.23");
}

// Reached only when the panic did not end the process. The line is written straight to the
// descriptor, with no buffer that could hold it back.
void goes_on() {
    std::string line = "process goes on\n";
    ::write(STDERR_FILENO, line.data(), line.size());
}

TEST(CrashReporterChild, DISABLED_panic_on_plain_thread) {
    install_and_start();
    record_action("перед паникой");
    std::thread thread([] {
        // The report is written when the panic is raised, so catching it here does not prevent it.
        // Without the catch the exception would leave the thread and end the process, as in the
        // next scenario.
        try {
            tessil::panic(fmt::format("boom {} on a thread", 42));
        } catch (const tessil::PanicException&) {
        }
    });
    thread.join();
    goes_on();
}

TEST(CrashReporterChild, DISABLED_panic_escaping_plain_thread) {
    install_and_start();
    // Nothing catches this one, so the process ends while the thread runs and the lines below are
    // not reached.
    std::thread thread([] { tessil::panic("boom escaping a thread"); });
    thread.join();
    goes_on();
}

TEST(CrashReporterChild, DISABLED_panic_in_task) {
    install_and_start();
    record_action("перед паникой");
    // The co_return after the panic makes this lambda a coroutine, so the panic happens in the
    // task and not while it is being created. The lambda must stay without captures: the temporary
    // is gone once spawn returns, and the coroutine would reach captures through it.
    auto failing = tessil::spawn([]() -> tessil::Task<int> {
        tessil::panic("boom in a task");
        co_return 1;
    }());
    auto failed = failing.wait();
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error().text(),
              fmt::format("task {} panicked with message \"boom in a task\"", failing.id()));
    // A second task shows that the runtime still works after one has panicked.
    auto healthy = tessil::spawn([]() -> tessil::Task<int> { co_return 7; }());
    auto value = healthy.wait();
    ASSERT_FALSE(value.is_error());
    EXPECT_EQ(value.value(), 7);
    goes_on();
}

TEST(CrashReporterChild, DISABLED_panic_in_blocking_job) {
    install_and_start();
    record_action("перед паникой");
    auto failing = tessil::spawn_blocking([]() -> int { tessil::panic("boom in a blocking job"); });
    auto failed = failing.wait();
    ASSERT_TRUE(failed.is_error());
    EXPECT_NE(failed.error().text().find("panicked"), std::string::npos);
    auto healthy = tessil::spawn_blocking([] { return 3; });
    // An error would give 0 here, so the check covers both failure and a wrong value.
    EXPECT_EQ(healthy.wait().value_or(0), 3);
    goes_on();
}

TEST(CrashReporterChild, DISABLED_ring_and_payload) {
    // Installed directly, because install_and_start would put its own action into the ring and
    // shift the count.
    install_crash_reporter();
    for (int i = 0; i <= 500; ++i)
        record_action(fmt::format("действие {}", i));
    try {
        tessil::panic_without_message();
    } catch (const tessil::PanicException&) {
    }
    // A distinct millisecond for the second report keeps the name order equal to the time order.
    std::this_thread::sleep_for(milliseconds(5));
    try {
        tessil::panic("second");
    } catch (const tessil::PanicException&) {
    }
}

TEST(CrashReporterChild, DISABLED_empty_ring) {
    // No action is recorded at all, which gives the parent its report with an empty list.
    install_crash_reporter();
    try {
        tessil::panic("line one\nline two");
    } catch (const tessil::PanicException&) {
    }
}

TEST(CrashReporterChild, DISABLED_panic_under_lock) {
    install_and_start();
    {
        // The guard lives to the end of this block, so the first panic is raised and caught with
        // the lock held. It is released before the next action, and the second panic finds the
        // lock free.
        auto guard = installed_diag_state()->lock();
        try {
            tessil::panic("under lock");
        } catch (const tessil::PanicException&) {
        }
    }
    record_action("после блокировки");
    try {
        tessil::panic("after the lock");
    } catch (const tessil::PanicException&) {
    }
}

TEST(CrashReporterChild, DISABLED_log_dir_removed) {
    install_and_start();
    // The temporary guard lasts to the end of this statement, so the lock is free again when the
    // panic comes.
    fs::remove_all(installed_diag_state()->lock()->log_dir);
    try {
        tessil::panic("nowhere to write");
    } catch (const tessil::PanicException&) {
    }
}

TEST(CrashReporterChild, DISABLED_segfault) {
    install_and_start();
    record_action("перед сигналом");
    long page = ::sysconf(_SC_PAGESIZE);
    // A page without access rights makes the write below fault at a real address. A null pointer
    // would not do as well, since the compiler may assume it is not written through; volatile
    // keeps the store in place.
    void* guard = ::mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(guard, MAP_FAILED);
    *static_cast<volatile int*>(guard) = 1;
}

TEST(CrashReporterChild, DISABLED_abort) {
    install_and_start();
    record_action("перед сигналом");
    // No panic comes before this abort, so the report has to come from the signal handling itself.
    std::abort();
}

} // namespace
} // namespace pairwick
