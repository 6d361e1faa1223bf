/*
 * Feeds hand-built environment arrays to the name check, then asks the process-wide switch for its
 * answer before and after a change to the real environment. Only the name part of an entry counts,
 * it is case-sensitive, and an empty value is enough.
 */
#include "app/diagnostics/debug_mode.h"

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

namespace pairwick {
namespace {

TEST(DebugMode, names_that_switch_debug_mode_on) {
    struct Case {
        std::vector<const char*> environment;
        bool expected;
    };
    const Case cases[] = {
        {{"NX_DEBUG_LOG="}, true},
        {{"PATH=/bin", "NX_QUIT_TEST=1"}, true},
        {{"NX_PROBE_="}, true},
        {{"NX_PROBE_SCAN_DIR=/x:/y"}, true},
        {{"NX_PROBE_ANYTHING=whatever"}, true},
        {{"nx_debug_log=1", "Nx_Probe_A=1"}, false},
        {{"NX_DEBUG_LOG2=1", "NX_QUIT_TESTX=1"}, false},
        {{"XNX_PROBE_A=1", "NX_PROBE=1"}, false},
        {{"HOME=/root", "VALUE=NX_DEBUG_LOG"}, false},
        {{"\xff\xfe=1", "NX_DEBUG_LOG"}, true}, // a bare name without '=' still counts
        {{}, false},
    };
    for (const auto& c : cases) {
        // The copy gets the closing null pointer that ends an environment array, so the empty case
        // becomes an array holding only null.
        std::vector<const char*> environment = c.environment;
        environment.push_back(nullptr);
        EXPECT_EQ(debug_flag_from_environment(environment.data()), c.expected)
            << (c.environment.empty() ? "(empty)" : c.environment.back());
    }
}

TEST(DebugMode, switch_is_computed_once) {
    bool first = debug_log_enabled();
    EXPECT_EQ(first, init_debug_flag());
    ::setenv(first ? "UNRELATED_NAME" : "NX_DEBUG_LOG", "", 1);
    // If debug mode began off, NX_DEBUG_LOG is now set and a fresh reading would say true; getting
    // `first` again shows that the answer is kept.
    EXPECT_EQ(debug_log_enabled(), first);
    ::unsetenv(first ? "UNRELATED_NAME" : "NX_DEBUG_LOG");
}

} // namespace
} // namespace pairwick
