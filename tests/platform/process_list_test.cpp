#include <gtest/gtest.h>

#include <algorithm>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process_list.h"

using namespace pairwick;

namespace {

TEST(ProcessList, shows_our_own_processes_with_name_arguments_and_parent) {
    // posix_spawn returns once the exec has replaced the image, so /proc shows the new name.
    pid_t child = 0;
    char* argv[] = {const_cast<char*>("my sleep"), const_cast<char*>("30"), nullptr};
    ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);

    auto processes = snapshot_user_processes(::getuid());
    auto found = std::find_if(processes.begin(), processes.end(),
                              [&](const ProcessEntry& p) { return p.pid == child; });
    ASSERT_NE(found, processes.end());
    EXPECT_EQ(found->name, "sleep");
    EXPECT_EQ(found->args, (std::vector<std::string>{"my sleep", "30"}));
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
    EXPECT_FALSE(read_user_process(child, ::getuid()));
}

} // namespace
