#include "tessil/cores.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "tessil/runtime.h"

namespace {

// The child: the shared runtime made under the mask it was started with.
[[maybe_unused]] const bool kChildRan = [] {
    if (std::getenv("PW_RUNTIME_WORKERS_CHILD")) {
        std::printf("%zu", tessil::Runtime::shared().worker_count());
        std::fflush(stdout);
        _exit(0);
    }
    return false;
}();

// The first `count` processors this process may run on, or fewer when it has fewer.
cpu_set_t first_allowed(int count) {
    cpu_set_t allowed, chosen;
    CPU_ZERO(&allowed);
    CPU_ZERO(&chosen);
    sched_getaffinity(0, sizeof allowed, &allowed);
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&chosen) < count; ++cpu) {
        if (CPU_ISSET(cpu, &allowed))
            CPU_SET(cpu, &chosen);
    }
    return chosen;
}

// Runs `body` on a thread of its own confined to `mask`: what it starts inherits the mask.
template <typename Body> void on_thread_confined_to(const cpu_set_t& mask, Body body) {
    std::thread([&] {
        ASSERT_EQ(sched_setaffinity(0, sizeof mask, &mask), 0);
        body();
    }).join();
}

TEST(AvailableCores, counts_the_processors_the_thread_may_run_on) {
    for (int count : {1, 2}) {
        cpu_set_t mask = first_allowed(count);
        on_thread_confined_to(mask, [&] {
            EXPECT_EQ(tessil::available_cores(), static_cast<size_t>(CPU_COUNT(&mask)))
                << count << " allowed";
        });
    }
}

TEST(Runtime, starts_one_worker_per_processor_the_process_may_run_on) {
    cpu_set_t one = first_allowed(1);
    std::string printed;
    on_thread_confined_to(one, [&] {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        pid_t child = pairwick::testing::spawn_self({"PW_RUNTIME_WORKERS_CHILD=1"}, out[1]);
        ::close(out[1]);
        char buffer[64];
        ssize_t got;
        while ((got = ::read(out[0], buffer, sizeof buffer)) > 0)
            printed.append(buffer, static_cast<size_t>(got));
        ::close(out[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    });
    EXPECT_EQ(printed, "1");
}

} // namespace
