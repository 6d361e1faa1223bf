/*
 * Forks a child that lowers its own soft descriptor limit, calls raise_descriptor_limit and
 * reports through its exit code, which the parent checks.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/descriptor_limit.h"

using namespace pairwick;

TEST(DescriptorLimit, the_soft_limit_is_raised_to_the_hard_limit) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GT(limit.rlim_max, 1024u) << "needs a hard limit above 1024";
    // In a child, so that this process keeps its own limit.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit lowered = limit;
        // Starting below the hard limit makes a call that changes nothing fail the final
        // comparison.
        lowered.rlim_cur = 1024;
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0)
            ::_exit(2);
        if (raise_descriptor_limit().is_error())
            ::_exit(3);
        rlimit raised{};
        if (::getrlimit(RLIMIT_NOFILE, &raised) != 0)
            ::_exit(4);
        ::_exit(raised.rlim_cur == limit.rlim_max && raised.rlim_max == limit.rlim_max ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Codes 2, 3 and 4 tell which step failed, 1 a wrong limit.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
