#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/exit_paths.h"
#include "app/upkeep/exit_cleanup.h"
#include "db/catalogue_db.h"
#include "db/catalogue_statements.h"
#include "support/temp_folder.h"
#include "tessil/panic.h"
#include "video/child_process_registry.h"
#include "video/sidecar.h"
#include "video/transcode_slots.h"

namespace fs = std::filesystem;
using namespace pairwick;
using namespace std::chrono_literals;
using namespace pairwick::testing;

namespace {

TEST(ExitCleanup, removes_the_programs_temporary_entries_only) {
    TempFolder temp;
    TempFolder elsewhere;
    touch_files(temp, {"nx_poster25_a.jpg", "nx_sample_x_/f1.jpg", "nx_sample_x_/deeper/f2.jpg",
                       "nx_audio_k.mp3", "nx_afp_u.pcm", "nx_slideshow_k_0001.jpg",
                       "nx_hls_k/index.m3u8", "nx_http.log"});
    write_file(elsewhere / "kept/file.txt", "x");
    fs::create_directory_symlink(elsewhere / "kept", temp / "nx_afp_link");

    remove_program_temp_entries(temp.path());

    for (const char* gone : {"nx_poster25_a.jpg", "nx_sample_x_", "nx_audio_k.mp3", "nx_afp_u.pcm",
                             "nx_slideshow_k_0001.jpg", "nx_afp_link"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp / gone))) << gone;
    EXPECT_TRUE(fs::exists(temp / "nx_hls_k/index.m3u8"));
    EXPECT_TRUE(fs::exists(temp / "nx_http.log"));
    // The link went, not what it pointed to.
    EXPECT_TRUE(fs::exists(elsewhere / "kept/file.txt"));
}

std::shared_ptr<SidecarChild> start_sleeper() {
    SidecarOptions options{{"30"}};
    options.pipe_stdout = false;
    options.stderr_mode = StderrMode::Null;
    auto child = spawn_program("/bin/sleep", options);
    VERIFY(!child.is_error());
    return std::shared_ptr<SidecarChild>(child.release_value());
}

// Waits for `child` to end (reaping it) and tells whether SIGKILL ended it.
bool ended_by_sigkill(SidecarChild& child) {
    for (;;) {
        auto event = child.next_event();
        if (event.is_error())
            return false;
        if (auto* end = std::get_if<SidecarTerminated>(&event.value()))
            return end->signal == SIGKILL;
    }
}

TEST(ExitCleanup, kills_every_registered_encoder_and_returns_the_permits) {
    child_registry_lock()->clear();
    auto first = start_sleeper();
    auto second = start_sleeper();
    auto gone = start_sleeper();
    (void)gone->kill(SIGKILL);
    ASSERT_TRUE(ended_by_sigkill(*gone));
    {
        auto registry = child_registry_lock();
        (void)child_registry_insert(registry, "comp:a",
                                    RunningChild(first, transcode_slots().try_acquire()));
        (void)child_registry_insert(registry, "/v/b|480",
                                    RunningChild(second, transcode_slots().try_acquire()));
        // Already ended and reaped: skipped without touching its old pid.
        (void)child_registry_insert(registry, "/v/c|480", RunningChild(gone, std::nullopt));
    }
    EXPECT_EQ(transcode_slots().available(), 2u);

    exit_cleanup();

    EXPECT_TRUE(child_registry_lock()->empty());
    EXPECT_EQ(transcode_slots().available(), 4u);
    EXPECT_TRUE(ended_by_sigkill(*first));
    EXPECT_TRUE(ended_by_sigkill(*second));
}

TEST(ExitCleanup, a_poisoned_registry_still_has_its_encoders_killed) {
    child_registry_lock()->clear();
    auto child = start_sleeper();
    {
        auto registry = child_registry_lock();
        (void)child_registry_insert(registry, "/v/p|480", RunningChild(child, std::nullopt));
    }
    std::thread([] {
        try {
            auto registry = child_registry_lock();
            tessil::panic("holder panics");
        } catch (const tessil::PanicException&) {
        }
    }).join();
    ASSERT_TRUE(child_registry_lock().was_poisoned());

    exit_cleanup();

    EXPECT_TRUE(ended_by_sigkill(*child));
    EXPECT_TRUE(child_registry_lock()->empty());
}

// Holds `pid` at its exit (a tracer stops it there even after SIGKILL) until `release` gets a
// byte, so that whoever waits for it waits for as long as the test wants. Writes "r" to `ready`
// once it traces the process and "s" once the process is stopped at its exit. Ends with 0 when
// released, 1 when nobody released it within 20 s (it lets the process go then, so a test
// that deadlocks on it ends), 2 or 3 when it could not trace.
[[noreturn]] void hold_at_exit(pid_t pid, int ready, int release) {
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACEEXIT) != 0)
        ::_exit(2);
    (void)!::write(ready, "r", 1);
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, __WALL) != pid || !WIFSTOPPED(status))
            ::_exit(3);
        if ((status >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8)))
            break;
        ::ptrace(PTRACE_CONT, pid, nullptr, WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status));
    }
    (void)!::write(ready, "s", 1);
    pollfd released{.fd = release, .events = POLLIN, .revents = 0};
    bool in_time = ::poll(&released, 1, 20'000) == 1;
    ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    ::_exit(in_time ? 0 : 1);
}

TEST(ExitCleanup, the_registry_is_free_while_killed_encoders_are_waited_for) {
    child_registry_lock()->clear();
    auto child = start_sleeper();
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    pid_t tracer = ::fork();
    ASSERT_GE(tracer, 0);
    if (tracer == 0)
        hold_at_exit(child->pid(), ready[1], release[0]);
    ::close(ready[1]);
    ::close(release[0]);
    char step = 0;
    ASSERT_EQ(::read(ready[0], &step, 1), 1);
    ASSERT_EQ(step, 'r');
    {
        auto registry = child_registry_lock();
        (void)child_registry_insert(registry, "/v/slow|480", RunningChild(child, std::nullopt));
    }
    // The registry's entry is the last owner: the clean-up reaps the child itself.
    child.reset();

    std::thread cleanup([] { exit_cleanup(); });
    ASSERT_EQ(::read(ready[0], &step, 1), 1);
    ASSERT_EQ(step, 's');
    // Killed, not yet reaped: the clean-up is waiting for it, and the registry is free.
    EXPECT_TRUE(child_registry_lock()->empty());
    (void)!::write(release[1], "g", 1);
    cleanup.join();
    int status = 0;
    ASSERT_EQ(::waitpid(tracer, &status, 0), tracer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the registry stayed locked while the clean-up waited for its child: " << status;
    ::close(ready[0]);
    ::close(release[1]);
}

// Runs `body` in a forked child and gives its wait status.
template <typename F> int status_of_forked(F body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(77);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(ExitPaths, a_hung_clean_up_still_ends_with_status_0_through_the_watchdog) {
    int status = status_of_forked([] {
        // Another thread holds the registry for good: the clean-up blocks on it.
        std::promise<void> locked;
        std::thread([&locked] {
            auto registry = child_registry_lock();
            locked.set_value();
            for (;;)
                ::pause();
        }).detach();
        locked.get_future().wait();
        exit_now();
    });
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The process ends with _exit, so SQLite never checkpoints at close: the exit does, and the
// catalogue file alone then holds what was committed.
TEST(ExitPaths, an_orderly_exit_leaves_the_catalogue_whole_in_its_file) {
    TempFolder data;
    const std::string path = data.file("vectors.db");
    int status = status_of_forked([&] {
        auto db = open_catalogue(path);
        if (db.is_error())
            ::_exit(78);
        std::vector<CatalogueRow> rows(50);
        for (size_t i = 0; i < rows.size(); ++i)
            rows[i].path = "/photos/" + std::to_string(i) + ".jpg";
        if (catalogue_upsert_batch(*db.value(), rows).is_error())
            ::_exit(79);
        set_exit_catalogue(db.value());
        exit_now();
    });
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(fs::file_size(path + "-wal"), 0u);

    auto reopened = open_catalogue(path);
    ASSERT_FALSE(reopened.is_error()) << reopened.error().text();
    auto present = catalogue_has_path(*reopened.value(), "/photos/49.jpg");
    ASSERT_FALSE(present.is_error()) << present.error().text();
    EXPECT_TRUE(present.value());
}

TEST(ExitPaths, quit_test_modes_are_exact_texts) {
    EXPECT_EQ(parse_quit_test_mode("close"), QuitTestMode::Close);
    EXPECT_EQ(parse_quit_test_mode("terminate"), QuitTestMode::Terminate);
    for (const char* other : {"Close", " close", "close ", "quit", "", "TERMINATE"})
        EXPECT_FALSE(parse_quit_test_mode(other)) << other;
    EXPECT_FALSE(parse_quit_test_mode(nullptr));
}

} // namespace
