/*
 * Checks the lines a supervisor records when the task it watches ends: by returning, by a panic
 * with or without text, or by being cancelled. The outcome table goes through supervise(), which
 * spawns the supervisor, waits for its end and hands back what the Journal collected. The spawn
 * callback gives a test the watched task's handle, the source of the id expected in the failure
 * line and the means to abort it.
 */
#include "tessil/supervision.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

using namespace std::chrono_literals;
using tessil::Task;

namespace {

struct Journal {
    std::mutex mutex;
    std::vector<std::string> lines;

    tessil::ActionRecorder recorder() {
        // The recorder captures this Journal by pointer, so the Journal must outlive the
        // supervisor that holds the recorder. Both users meet that by waiting for the supervisor
        // before the Journal goes out of scope.
        return [this](std::string line) {
            std::lock_guard lock(mutex);
            lines.push_back(std::move(line));
        };
    }
};

// Runs one supervisor to its end, as the application runs it: a task of its own.
std::vector<std::string> supervise(Task<void> operation,
                                   std::function<void(tessil::JoinHandle<void>&)> on_spawned = {}) {
    Journal journal;
    auto supervisor = tessil::spawn(tessil::detail::supervise_task(
        "HLS-сервер", std::move(operation), journal.recorder(), std::move(on_spawned)));
    EXPECT_FALSE(supervisor.wait().is_error()) << "the supervisor itself ends normally";
    return journal.lines;
}

Task<void> returns_at_once() {
    co_return;
}

Task<void> panics_with_boom() {
    co_await tessil::sleep_for(1ms);
    tessil::panic("boom");
}

Task<void> panics_without_text() {
    co_await tessil::sleep_for(1ms);
    tessil::panic_without_message();
}

Task<void> runs_forever() {
    co_await tessil::sleep_for(24h);
}

} // namespace

TEST(SuperviseTask, records_one_line_for_each_outcome) {
    auto previous = tessil::take_panic_hook();
    std::atomic<int> hook_runs{0};
    tessil::set_panic_hook([&](const tessil::PanicInfo&) { ++hook_runs; });

    EXPECT_EQ(supervise(returns_at_once()),
              std::vector<std::string>{"задача «HLS-сервер» завершилась"});

    struct Case {
        std::function<Task<void>()> operation;
        std::string failure; // with {} for the task id
        bool cancel;
    };
    const Case cases[] = {
        {panics_with_boom, "task {} panicked with message \"boom\"", false},
        {panics_without_text, "task {} panicked", false},
        {runs_forever, "task {} was cancelled", true},
    };
    for (const auto& c : cases) {
        // Zero doubles as "the spawn callback never ran": ASSERT_GT below then stops the test
        // before it compares any text.
        uint64_t id = 0;
        auto lines = supervise(c.operation(), [&](tessil::JoinHandle<void>& handle) {
            id = handle.id();
            if (c.cancel)
                handle.abort();
        });
        ASSERT_GT(id, 0u);
        // The failure text is a format string known only at run time, so the id is filled in first
        // and the result goes into the outer line. With id 7 the second case expects "task 7
        // panicked" after the colon.
        EXPECT_EQ(lines,
                  std::vector<std::string>{fmt::format("задача «HLS-сервер» упала: {}",
                                                       fmt::format(fmt::runtime(c.failure), id))});
    }
    // The hook ran at the moment of each panic; a cancellation is no panic.
    EXPECT_EQ(hook_runs.load(), 2);
    // The counting hook refers to the local hook_runs, so it must not stay installed after the
    // test returns.
    tessil::set_panic_hook(std::move(previous));
}

TEST(SuperviseTask, the_public_form_records_the_end) {
    Journal journal;
    auto supervisor =
        tessil::spawn(tessil::supervise_task("HLS-сервер", returns_at_once(), journal.recorder()));
    ASSERT_FALSE(supervisor.wait().is_error());
    EXPECT_EQ(journal.lines, std::vector<std::string>{"задача «HLS-сервер» завершилась"});
}
