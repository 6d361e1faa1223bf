#pragma once

#include <chrono>

#include <glib.h>
#include <unistd.h>

namespace pairwick::testing {

// Runs this thread's default main context until `done` or a minute (a limit that only turns a
// hang into a failure); gives `done()`.
template <typename F> bool iterate_until(F done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, FALSE), ::usleep(2000);
    return done();
}

} // namespace pairwick::testing
