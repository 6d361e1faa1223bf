#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <thread>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/upkeep/orphan_cleanup.h"
#include "support/child_process.h"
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

// A started stand-in, running until its pipes close.
struct Started {
    pid_t pid{-1};
    std::unique_ptr<EchoingChild> pipes;
};

Started exec_in_child(const fs::path& program) {
    auto pipes = std::make_unique<EchoingChild>();
    pid_t pid = pipes->spawn(program, {program});
    VERIFY(pid > 0);
    VERIFY(pipes->wait_until_running());
    return {pid, std::move(pipes)};
}

// Starts `program` as an orphan: its parent exits at once and init adopts it.
Started start_orphan(const fs::path& program) {
    auto pipes = std::make_unique<EchoingChild>();
    int pid_pipe[2];
    VERIFY(::pipe(pid_pipe) == 0);
    pid_t middle = ::fork();
    if (middle == 0) {
        pid_t grandchild = pipes->spawn(program, {program});
        (void)::write(pid_pipe[1], &grandchild, sizeof grandchild);
        ::_exit(0);
    }
    pid_t orphan = 0;
    VERIFY(::read(pid_pipe[0], &orphan, sizeof orphan) == sizeof orphan);
    ::waitpid(middle, nullptr, 0);
    ::close(pid_pipe[0]);
    ::close(pid_pipe[1]);
    VERIFY(orphan > 0);
    VERIFY(pipes->wait_until_running());
    return {orphan, std::move(pipes)};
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
    for (const Started* started :
         {&orphan_hls, &orphan_caps, &orphan_unrelated, &orphan_other_name, &own_child})
        pidfds.push_back(pidfd_of(started->pid));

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
}

} // namespace
