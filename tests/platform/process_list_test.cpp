#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process_list.h"

using namespace pairwick;

namespace {

TEST(ProcessList, shows_our_own_processes_with_name_arguments_and_parent) {
    // The kernel wakes posix_spawn's caller while the exec is still setting up the new image, when
    // /proc may show the new name without its arguments yet. A line echoed back by cat shows that
    // its main runs, so the exec is complete.
    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    pid_t child = 0;
    char* argv[] = {const_cast<char*>("my cat"), const_cast<char*>("-"), nullptr};
    const int spawned = ::posix_spawn(&child, "/bin/cat", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    ASSERT_EQ(spawned, 0);
    ASSERT_EQ(::write(to_child[1], "x\n", 2), 2);
    char echoed[2] = {};
    ASSERT_EQ(::read(from_child[0], echoed, 2), 2);

    auto processes = snapshot_user_processes(::getuid());
    auto found = std::find_if(processes.begin(), processes.end(),
                              [&](const ProcessEntry& p) { return p.pid == child; });
    ASSERT_NE(found, processes.end());
    EXPECT_EQ(found->name, "cat");
    EXPECT_EQ(found->args, (std::vector<std::string>{"my cat", "-"}));
    EXPECT_EQ(found->parent_pid, ::getpid());
    EXPECT_TRUE(std::is_sorted(processes.begin(), processes.end(),
                               [](const auto& a, const auto& b) { return a.pid < b.pid; }));

    // Another user's view holds none of ours.
    for (const auto& other : snapshot_user_processes(::getuid() + 4242))
        EXPECT_NE(other.pid, child);

    EXPECT_FALSE(runs_our_executable(child));
    EXPECT_TRUE(runs_our_executable(::getpid()));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(to_child[1]);
    ::close(from_child[0]);
    EXPECT_FALSE(read_user_process(child, ::getuid()));
}

} // namespace
