/*
 * Runs real child processes, mostly short /bin/sh scripts, and checks what a SidecarChild reports
 * about them: bytes of stdout and stderr as separate chunks, then a termination with an exit code
 * or a signal. A test starts a child through shell, spawn_program or spawn_sidecar, may write to
 * it, kill it or change its nice value, and then usually hands it to collect, which reads events
 * until the termination. Several tests look at the child from outside through Linux's /proc and
 * pidfd calls, so they need that platform.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_folder.h"
#include "video/sidecar.h"

namespace fs = std::filesystem;
using namespace pairwick;

namespace {

// Chunks of one stream are joined in the order they came; how stdout and stderr were interleaved
// is not kept.
struct Collected {
    std::string out;
    std::string err;
    SidecarTerminated end;
    // True when every chunk came before the termination.
    bool ordered = true;
};

// Blocks until the termination comes and reads nothing after it. An error from next_event fails
// the test but does not stop it: the caller gets what had come so far, with a default `end`.
Collected collect(SidecarChild& child) {
    Collected collected;
    for (;;) {
        auto event = child.next_event();
        if (event.is_error()) {
            ADD_FAILURE() << event.error().text();
            return collected;
        }
        auto& value = event.value();
        if (auto* out = std::get_if<SidecarStdout>(&value))
            collected.out.append(out->bytes.begin(), out->bytes.end());
        else if (auto* err = std::get_if<SidecarStderr>(&value))
            collected.err.append(err->bytes.begin(), err->bytes.end());
        else {
            // std::get throws if the event is of some other kind, so a kind added later cannot
            // pass for an ending.
            collected.end = std::get<SidecarTerminated>(value);
            return collected;
        }
    }
}

std::unique_ptr<SidecarChild> shell(const std::string& script, SidecarOptions options = {}) {
    // Overwrites any args of the caller; the other options are kept.
    options.args = {"-c", script};
    return spawn_program("/bin/sh", options).release_value();
}

} // namespace

TEST(Sidecar, reports_output_chunks_and_exit_code) {
    // The sleep makes it likely that out1 and out2 come as two chunks, so that joining them is
    // tested too.
    auto child = shell("printf out1; printf err1 >&2; sleep 0.05; printf out2; exit 3");
    EXPECT_GT(child->pid(), 0);
    auto result = collect(*child);
    EXPECT_EQ(result.out, "out1out2");
    EXPECT_EQ(result.err, "err1");
    EXPECT_EQ(result.end.code, 3);
    EXPECT_FALSE(result.end.signal.has_value());
    // Once the termination has been handed out, a further next_event is an error and not an
    // endless wait.
    EXPECT_FALSE(child->is_running());
    EXPECT_TRUE(child->next_event().is_error());
}

TEST(Sidecar, large_output_on_both_pipes_does_not_block) {
    // Both amounts are larger than a Linux pipe's usual 64 KiB, and the script writes all of
    // stdout before any stderr. If a pipe were not drained while the child runs, head would block
    // on its write and the termination would never come.
    auto child = shell("head -c 1000000 /dev/zero; head -c 300000 /dev/zero >&2");
    auto result = collect(*child);
    EXPECT_EQ(result.out.size(), 1000000u);
    EXPECT_EQ(result.err.size(), 300000u);
    EXPECT_EQ(result.end.code, 0);
}

TEST(Sidecar, stdin_pipe_feeds_the_child) {
    SidecarOptions options;
    options.pipe_stdin = true;
    auto child = shell("tr a-z A-Z", options);
    std::string text = "hello pipes";
    ASSERT_FALSE(child->write_stdin({reinterpret_cast<const uint8_t*>(text.data()), text.size()})
                     .is_error());
    // tr reads until the end of its input, so without this close it would keep waiting and collect
    // would not return.
    child->close_stdin();
    auto result = collect(*child);
    EXPECT_EQ(result.out, "HELLO PIPES");
    EXPECT_TRUE(child->write_stdin({reinterpret_cast<const uint8_t*>(text.data()), 1}).is_error());
}

TEST(Sidecar, kill_ends_the_child_and_is_harmless_after_reaping) {
    auto child =
        spawn_program("/bin/sleep", SidecarOptions{{"30"}, false, false, StderrMode::Null, {}})
            .release_value();
    // The kill comes from a second thread while this one may be blocked in next_event, so the two
    // calls have to work at the same time.
    std::thread killer([&] { EXPECT_FALSE(child->kill().is_error()); });
    auto result = collect(*child);
    killer.join();
    // A child ended by a signal has a signal and no code, the reverse of a normal exit.
    EXPECT_EQ(result.end.signal, SIGKILL);
    EXPECT_FALSE(result.end.code.has_value());
    // Reaped: the pid may already belong to someone else; kill must not reach it.
    EXPECT_FALSE(child->kill(SIGTERM).is_error());
    EXPECT_FALSE(child->kill().is_error());
}

// Nice is per thread on Linux: every thread of a child that has several must change.
TEST(Sidecar, set_nice_reaches_every_thread) {
    const std::string python = "/usr/bin/python3";
    if (!fs::exists(python))
        GTEST_SKIP() << "no python3";
    SidecarOptions options;
    options.args = {"-c", "import threading,time\n"
                          "[threading.Thread(target=time.sleep,args=(30,),daemon=True).start()"
                          " for _ in range(3)]\n"
                          "print('up',flush=True)\ntime.sleep(30)"};
    auto child = spawn_program(python, options).release_value();
    // The script prints only after its three threads have started, so the first chunk shows that
    // they exist before the nice value changes.
    auto first = child->next_event();
    ASSERT_FALSE(first.is_error());
    ASSERT_TRUE(std::holds_alternative<SidecarStdout>(first.value()));
    ASSERT_FALSE(child->set_nice(10).is_error());

    const fs::path tasks = fs::path("/proc") / std::to_string(child->pid()) / "task";
    int threads = 0;
    for (const auto& task : fs::directory_iterator(tasks)) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // Field 19 of stat is the nice value; fields after the command's closing parenthesis.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        // The command's name may itself hold blanks and parentheses, hence the search for the last
        // one. Two characters past it stands field 3, so reading from 3 to 19 leaves the nice
        // value in `field`.
        for (int index = 3; index <= 19; ++index)
            rest >> field;
        EXPECT_EQ(field, "10") << task.path();
        ++threads;
    }
    // The main thread and three sleepers. Without this count the loop would also pass if it had
    // met too few threads.
    EXPECT_GE(threads, 4);
    ASSERT_FALSE(child->kill().is_error());
    collect(*child);
    EXPECT_FALSE(child->set_nice(5).is_error());
}

TEST(Sidecar, child_gets_only_the_standard_descriptors) {
    // A descriptor without close-on-exec, as Asio sockets and SQLite files are.
    int leaky = ::open("/dev/null", O_RDONLY);
    // A number below 3 would be a standard descriptor, which the child has anyway, and would prove
    // nothing.
    ASSERT_GE(leaky, 3);
    // The shell expands $$ to its own pid, so the listing is of the process that was spawned.
    auto child = shell("ls /proc/$$/fd");
    auto result = collect(*child);
    ::close(leaky);
    EXPECT_EQ(result.end.code, 0);
    EXPECT_EQ(result.out, "0\n1\n2\n");
}

TEST(Sidecar, unpiped_streams_are_dev_null) {
    SidecarOptions options;
    options.stderr_mode = StderrMode::Null;
    // Stdin is not piped unless asked for. The echo must still succeed, as the exit code shows,
    // but its text goes nowhere.
    auto child = shell("readlink /proc/$$/fd/0 /proc/$$/fd/2; echo err >&2", options);
    auto result = collect(*child);
    EXPECT_EQ(result.out, "/dev/null\n/dev/null\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.end.code, 0);
}

TEST(Sidecar, relative_programs_are_refused) {
    auto child = spawn_program("sh", SidecarOptions{});
    ASSERT_TRUE(child.is_error());
    auto missing = spawn_program("/nonexistent/tool", SidecarOptions{});
    ASSERT_TRUE(missing.is_error());
    EXPECT_EQ(missing.error().text(),
              "failed to start /nonexistent/tool: No such file or directory");
}

// A child must not outlive the program that started it, even one killed with no chance to
// clean up: a parent process starts a long child and is killed with SIGKILL.
TEST(Sidecar, a_child_ends_when_its_parent_is_killed) {
    // Carries the pid of the sleep back to the test, which is its grandparent and has no other way
    // to learn it.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        ::close(report[0]);
        SidecarOptions options{{"600"}};
        options.pipe_stdout = false;
        options.stderr_mode = StderrMode::Null;
        auto child = spawn_program("/bin/sleep", options);
        // A failed start is sent as -1, so the test stops at its check of the pid instead of
        // waiting on the pipe.
        const pid_t pid = child.is_error() ? -1 : child.value()->pid();
        (void)!::write(report[1], &pid, sizeof pid);
        // Keeps `child` in scope, so no destructor ends the sleep, and keeps the forked copy from
        // running on into the test framework.
        for (;;)
            ::pause();
    }
    ::close(report[1]);
    pid_t child = -1;
    ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(report[0]);
    ASSERT_GT(child, 0);
    // Opened while the parent still holds the child, so that no other process can be meant.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    ASSERT_GE(pidfd, 0);
    struct pollfd running {
        pidfd, POLLIN, 0
    };
    // A pidfd becomes readable when its process ends. Nothing ready with a timeout of 0 means that
    // the sleep was still running before the kill.
    EXPECT_EQ(::poll(&running, 1, 0), 0);

    ::kill(parent, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(parent, &status, 0), parent);
    // A safety limit only: the child ends at once.
    struct pollfd ended {
        pidfd, POLLIN, 0
    };
    const int ready = ::poll(&ended, 1, 60'000);
    EXPECT_EQ(ready, 1) << "the child outlived its killed parent";
    // Otherwise a failed test would leave the sleep behind for up to 600 seconds.
    if (ready != 1)
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    ::close(pidfd);
}

TEST(Sidecar, ffmpeg_resolves_to_an_absolute_binary_and_runs) {
    auto path = sidecar_path("ffmpeg");
    ASSERT_FALSE(path.is_error()) << path.error().text();
    EXPECT_TRUE(path.value().is_absolute());
    auto child =
        spawn_sidecar("ffmpeg", SidecarOptions{{"-hide_banner", "-version"}}).release_value();
    auto result = collect(*child);
    EXPECT_EQ(result.end.code, 0);
    EXPECT_NE(result.out.find("ffmpeg version"), std::string::npos);
}

TEST(Sidecar, a_fake_binary_can_stand_in_for_a_sidecar) {
    const pairwick::testing::TempFolder folder;
    auto fake = folder / "ffmpeg";
    // The unnamed stream closes the file at the end of the statement. Linux refuses to execute a
    // file that is still open for writing, so a named stream would have to be closed before the
    // spawn.
    std::ofstream(fake) << "#!/bin/sh\necho fake \"$@\"\nexit 7\n";
    fs::permissions(fake, fs::perms::owner_all);
    set_sidecar_path_for_testing("fake-tool", fake);
    auto child = spawn_sidecar("fake-tool", SidecarOptions{{"-i", "x"}}).release_value();
    auto result = collect(*child);
    EXPECT_EQ(result.out, "fake -i x\n");
    EXPECT_EQ(result.end.code, 7);
}
