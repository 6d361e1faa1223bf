/*
 * Checks the parallel loops for order, coverage, thread limit, nesting and the way a failure
 * reaches the caller. Items run on several threads, so the counters they share are atomic and the
 * list of hook messages has a lock. The thread limit and the panic hook outlive a single test, so
 * the tests that change them set them again at the end or at their start.
 */
#include "tessil/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

TEST(Parallel, map_keeps_order_and_for_each_visits_every_item) {
    std::vector<int> items(10000);
    std::iota(items.begin(), items.end(), 0);
    auto squares = tessil::parallel_map(items, [](int x) { return std::to_string(x * x); });
    ASSERT_EQ(squares.size(), items.size());
    for (int i : {0, 1, 77, 9999})
        EXPECT_EQ(squares[i], std::to_string(i * i));

    // The counters start at zero, and an item run twice or skipped would leave something other
    // than 1.
    std::vector<std::atomic<int>> visits(items.size());
    tessil::parallel_for_each(items, [&](int x) { ++visits[x]; });
    for (auto& v : visits)
        ASSERT_EQ(v.load(), 1);
}

TEST(Parallel, the_thread_limit_bounds_the_pool) {
    std::vector<int> items(64);
    auto concurrency_with_limit = [&](size_t limit) {
        tessil::set_parallel_thread_limit(limit);
        std::atomic<int> inside{0}, most{0};
        tessil::parallel_for_each(items, [&](int) {
            int now = ++inside;
            int seen = most.load();
            // Raises `most` to `now` if it is larger. A failed exchange reloads `seen`: with seen
            // 1 and now 3, another thread storing 2 makes the loop try again, and one storing 4
            // ends it.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // The pause keeps items inside long enough to overlap, or a limit that is ignored
            // could go unnoticed.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            --inside;
        });
        return most.load();
    };
    EXPECT_EQ(concurrency_with_limit(1), 1);
    // Two is an upper bound and not an exact count, because the scheduler need not let two items
    // overlap.
    EXPECT_LE(concurrency_with_limit(2), 2);
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
    tessil::set_parallel_thread_limit(std::max(1u, std::thread::hardware_concurrency()));
}

// An item that holds a place (a lock, a queue slot) while it waits for nested parallel work must
// never find a sibling item started on its own thread: that sibling would wait for the place
// its own thread holds, for ever.
TEST(Parallel, an_item_waiting_for_nested_work_never_runs_a_sibling_item_on_its_thread) {
    tessil::set_parallel_thread_limit(std::max(2u, std::thread::hardware_concurrency()));
    // One counter per thread: an item adds one before its nested loop and takes it off afterwards,
    // so a sibling started on the waiting thread would see 2.
    thread_local int outer_items_on_this_thread = 0;
    std::atomic<int> nested_starts{0};
    std::vector<int> outer(64), inner(256);
    for (int round = 0; round < 20; ++round) {
        tessil::parallel_for_each(outer, [&](int) {
            if (++outer_items_on_this_thread > 1)
                ++nested_starts;
            tessil::parallel_for_each(inner, [](int) {
                // Volatile keeps the compiler from removing the loop, so the nested work takes
                // real time.
                volatile int spin = 0;
                for (int i = 0; i < 2000; ++i)
                    spin = spin + i;
            });
            --outer_items_on_this_thread;
        });
    }
    EXPECT_EQ(nested_starts.load(), 0);
}

TEST(Parallel, an_exception_in_an_item_is_a_panic_raised_to_the_caller) {
    auto previous = tessil::take_panic_hook();
    std::mutex mutex;
    std::vector<std::string> hook_messages;
    // The hook refers to local variables, so the previous one must be back before they go out of
    // scope.
    tessil::set_panic_hook([&](const tessil::PanicInfo& info) {
        std::lock_guard lock(mutex);
        hook_messages.push_back(info.message.value_or(""));
    });
    std::vector<int> items(100);
    std::iota(items.begin(), items.end(), 0);
    struct Case {
        std::function<void(int)> item;
        std::string message;
    };
    const Case cases[] = {
        {[](int x) {
             if (x == 42)
                 tessil::panic("boom");
         },
         "boom"},
        {[](int x) {
             if (x == 7)
                 throw std::out_of_range("index 7");
         },
         "index 7"},
    };
    for (const auto& c : cases) {
        try {
            tessil::parallel_for_each(items, c.item);
            ADD_FAILURE() << "no panic reached the caller";
        } catch (const tessil::PanicException& panic) {
            EXPECT_EQ(panic.info().message, c.message);
        }
    }
    // One item fails in each case, so there is one message per loop, in the order of the cases.
    EXPECT_EQ(hook_messages, (std::vector<std::string>{"boom", "index 7"}));
    tessil::set_panic_hook(std::move(previous));
}
