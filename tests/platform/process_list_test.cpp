/*
 * Starts a child with a known program, arguments and parent, and checks that the process snapshot
 * reports them, then that the child is gone once killed.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/process_list.h"
#include "support/child_process.h"

using namespace pairwick;
using namespace pairwick::testing;

namespace {

TEST(ProcessList, shows_our_own_processes_with_name_arguments_and_parent) {
    EchoingChild cat;
    // The first argument differs from the program's file name, so the test can tell a name taken
    // from the arguments from the expected "cat".
    const pid_t child = cat.spawn("/bin/cat", {"my cat", "-"});
    ASSERT_GT(child, 0);
    ASSERT_TRUE(cat.wait_until_running());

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
    // The child must be reaped first: a killed process keeps its pid as a zombie until waitpid
    // collects it.
    EXPECT_FALSE(read_user_process(child, ::getuid()));
}

} // namespace
