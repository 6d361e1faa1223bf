#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/upkeep/orphan_cleanup.h"
#include "support/temp_folder.h"
#include "tessil/panic.h"

namespace fs = std::filesystem;
using namespace pairwick;
using namespace std::chrono_literals;
using namespace pairwick::testing;

namespace {

// A stand-in encoder: /bin/cat under the name `name`, so /proc shows that name, started from a
// folder whose path is part of its arguments. It runs until its input closes.
fs::path fake_encoder(const TempFolder& root, const std::string& folder, const std::string& name) {
    fs::create_directories(root / folder);
    auto path = root / folder / name;
    fs::copy_file("/bin/cat", path);
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// A started stand-in and the pipes of its input and output.
struct Started {
    pid_t pid{-1};
    int input{-1};
    int output{-1};
};

struct Pipes {
    int to_child[2]{-1, -1};
    int from_child[2]{-1, -1};
    Pipes() {
        VERIFY(::pipe2(to_child, O_CLOEXEC) == 0);
        VERIFY(::pipe2(from_child, O_CLOEXEC) == 0);
    }
};

pid_t spawn_on(const fs::path& program, const Pipes& pipes) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipes.to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipes.from_child[1], STDOUT_FILENO);
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    VERIFY(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) == 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The kernel wakes posix_spawn's caller while the exec is still setting up the new image, when
// /proc may show the new name without its arguments yet; a line the stand-in echoes back shows
// that its main runs.
Started running(pid_t pid, Pipes& pipes) {
    ::close(pipes.to_child[0]);
    ::close(pipes.from_child[1]);
    VERIFY(::write(pipes.to_child[1], "x\n", 2) == 2);
    char echoed[2];
    VERIFY(::read(pipes.from_child[0], echoed, 2) == 2);
    return {pid, pipes.to_child[1], pipes.from_child[0]};
}

Started exec_in_child(const fs::path& program) {
    Pipes pipes;
    return running(spawn_on(program, pipes), pipes);
}

// Starts `program` as an orphan: its parent exits at once and init adopts it.
Started start_orphan(const fs::path& program) {
    Pipes pipes;
    int pid_pipe[2];
    VERIFY(::pipe(pid_pipe) == 0);
    pid_t middle = ::fork();
    if (middle == 0) {
        pid_t grandchild = spawn_on(program, pipes);
        (void)::write(pid_pipe[1], &grandchild, sizeof grandchild);
        ::_exit(0);
    }
    pid_t orphan = 0;
    VERIFY(::read(pid_pipe[0], &orphan, sizeof orphan) == sizeof orphan);
    ::waitpid(middle, nullptr, 0);
    ::close(pid_pipe[0]);
    ::close(pid_pipe[1]);
    return running(orphan, pipes);
}

int pidfd_of(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool ends_within(int pidfd, std::chrono::milliseconds limit) {
    pollfd entry{pidfd, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(limit.count())) == 1;
}

TEST(OrphanCleanup, kills_only_orphaned_encoders_that_name_our_caches) {
    TempFolder root;
    auto orphan_hls = start_orphan(fake_encoder(root, "nx_hls_k", "ffmpeg"));
    auto orphan_caps = start_orphan(fake_encoder(root, "nx_mp4_cache", "FFMPEG"));
    auto orphan_unrelated = start_orphan(fake_encoder(root, "videos", "ffmpeg"));
    auto orphan_other_name = start_orphan(fake_encoder(root, "nx_hls_j", "ffprobe"));
    // A live parent (this process) owns this one, whatever its arguments say.
    auto own_child = exec_in_child(fake_encoder(root, "nx_composite_cache", "ffmpeg"));

    std::vector<int> pidfds;
    for (const Started& started :
         {orphan_hls, orphan_caps, orphan_unrelated, orphan_other_name, own_child})
        pidfds.push_back(pidfd_of(started.pid));

    // Another start-up running meanwhile may kill the two orphans first; only what ends and what
    // survives is certain.
    for (pid_t pid : kill_orphan_ffmpeg())
        EXPECT_TRUE(pid == orphan_hls.pid || pid == orphan_caps.pid) << pid;

    // Generous: the limit only turns a kill that never lands into a failure.
    EXPECT_TRUE(ends_within(pidfds[0], 60000ms));
    EXPECT_TRUE(ends_within(pidfds[1], 60000ms));
    EXPECT_FALSE(ends_within(pidfds[2], 100ms));
    EXPECT_FALSE(ends_within(pidfds[3], 0ms));
    EXPECT_FALSE(ends_within(pidfds[4], 0ms));

    for (int pidfd : pidfds) {
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        ::close(pidfd);
    }
    ::waitpid(own_child.pid, nullptr, 0);
    for (const Started& started :
         {orphan_hls, orphan_caps, orphan_unrelated, orphan_other_name, own_child}) {
        ::close(started.input);
        ::close(started.output);
    }
}

} // namespace
