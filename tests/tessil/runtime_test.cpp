/*
 * Runs coroutines and blocking jobs on the shared runtime and checks how they end: with a value, a
 * panic, a cancellation or a deadline. Plain test threads start work with spawn and block in wait,
 * or hand a whole coroutine to block_on, while coroutines await each other's handles. The
 * semaphore tests let waiters give up in several ways and then count the permits to see that none
 * was lost. Lambdas that are coroutines take what they need as parameters, because a capture would
 * die with the lambda object while the coroutine is still suspended.
 */
#include "tessil/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using tessil::ErrorOr;
using tessil::Task;

namespace {

// It has no suspension point, so it covers a task that finishes in a single run.
Task<int> answer() {
    co_return 42;
}

// The sleep comes first so that the panic is raised after the task was suspended and resumed. The
// message is taken by value and so lives in the coroutine's own frame.
Task<int> panics_with(std::string message) {
    co_await tessil::sleep_for(1ms);
    tessil::panic(std::move(message));
}

// An int is no std::exception and carries no text, which leads to the message without a quoted
// part.
Task<void> throws_int() {
    co_await tessil::sleep_for(1ms);
    throw 7;
}

// An hour stands for no end: tests finish it by aborting it or by letting a time-out drop it.
Task<void> sleeps_forever() {
    co_await tessil::sleep_for(1h);
}

// Installs a hook for the test's duration that counts panics (and keeps their messages).
class PanicRecorder {
  public:
    // The hook keeps a pointer to this object, so the recorder has to stay in place until its
    // destructor has put the previous hook back. The lock is there because a hook runs on the
    // thread that panics.
    PanicRecorder() : m_previous(tessil::take_panic_hook()) {
        tessil::set_panic_hook([this](const tessil::PanicInfo& info) {
            std::lock_guard lock(m_mutex);
            m_messages.push_back(info.message.value_or("<no text>"));
        });
    }
    ~PanicRecorder() { tessil::set_panic_hook(std::move(m_previous)); }
    // Returns a copy made under the lock, so a caller can compare it while other threads may still
    // report.
    std::vector<std::string> messages() {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }

  private:
    tessil::PanicHook m_previous;
    std::mutex m_mutex;
    std::vector<std::string> m_messages;
};

} // namespace

TEST(Runtime, join_yields_the_value_from_another_task_and_wait_from_a_plain_thread) {
    EXPECT_EQ(tessil::spawn(answer()).wait().value(), 42);
    // The outer task awaits the inner handle without blocking its thread, and the outside thread
    // then gets 42 + 1.
    auto outer = tessil::spawn([]() -> Task<int> {
        auto inner = tessil::spawn(answer());
        auto value = co_await inner.join();
        co_return value.value() + 1;
    }());
    EXPECT_EQ(outer.wait().value(), 43);
    EXPECT_EQ(tessil::block_on(answer()), 42);
}

TEST(Runtime, panics_become_join_errors_and_the_hook_runs) {
    PanicRecorder recorder;
    struct Case {
        std::string message;
        std::string quoted;
    };
    const Case cases[] = {
        {"boom", "\"boom\""},
        {"ошибка \"в\" C:\\tmp", "\"ошибка \\\"в\\\" C:\\\\tmp\""},
        {std::string("a\0b\n\r\t\x01\x7f", 8), "\"a\\0b\\n\\r\\t\\u{1}\\u{7f}\""},
        {"c1 \xc2\x85 end", "\"c1 \\u{85} end\""},
    };
    for (const auto& c : cases) {
        auto handle = tessil::spawn(panics_with(c.message));
        uint64_t id = handle.id();
        auto result = handle.wait();
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().text(),
                  fmt::format("task {} panicked with message {}", id, c.quoted));
    }
    // One hook call per panic: turning it into a join error must not report it a second time.
    EXPECT_EQ(recorder.messages().size(), std::size(cases));
    EXPECT_EQ(recorder.messages()[0], "boom");
}

TEST(Runtime, other_exceptions_are_panics_too) {
    PanicRecorder recorder;
    auto no_text = tessil::spawn(throws_int());
    EXPECT_EQ(no_text.wait().error().text(), fmt::format("task {} panicked", no_text.id()));

    auto standard = tessil::spawn([]() -> Task<void> {
        co_await tessil::sleep_for(1ms);
        throw std::runtime_error("disk gone");
    }());
    EXPECT_EQ(standard.wait().error().text(),
              fmt::format("task {} panicked with message \"disk gone\"", standard.id()));
    // The order is certain because the first task was waited for before the second was started.
    EXPECT_EQ(recorder.messages(), (std::vector<std::string>{"<no text>", "disk gone"}));
}

TEST(Runtime, abort_cancels_a_waiting_task) {
    auto handle = tessil::spawn(sleeps_forever());
    // Gives the task time to reach its own sleep, so that the abort meets a suspended coroutine.
    std::this_thread::sleep_for(5ms);
    handle.abort();
    EXPECT_EQ(handle.wait().error().text(), fmt::format("task {} was cancelled", handle.id()));

    // Aborted before it ever ran.
    auto early = tessil::spawn(sleeps_forever());
    early.abort();
    EXPECT_EQ(early.wait().error().text(), fmt::format("task {} was cancelled", early.id()));

    // Aborting a finished task changes nothing.
    auto done = tessil::spawn(answer());
    // Polling until the task has finished makes sure that the abort comes too late to cancel it.
    while (!done.is_finished())
        std::this_thread::sleep_for(1ms);
    done.abort();
    EXPECT_EQ(done.wait().value(), 42);
}

TEST(Runtime, ids_are_positive_and_unique_across_many_tasks) {
    std::atomic<int> sum{0};
    std::vector<tessil::JoinHandle<void>> handles;
    std::set<uint64_t> ids;
    for (int i = 0; i < 2000; ++i) {
        // The sum is passed by reference, which is sound because every handle is waited for before
        // the function ends. Each third task suspends, so tasks finish in an order different from
        // the one they were started in.
        handles.push_back(tessil::spawn([](std::atomic<int>& sum, int i) -> Task<void> {
            if (i % 3 == 0)
                co_await tessil::sleep_for(1ms);
            sum += i;
        }(sum, i)));
        ids.insert(handles.back().id());
    }
    // Blocking jobs draw their ids from the same sequence, which makes 2000 tasks and one job give
    // 2001 different ids.
    auto blocking = tessil::spawn_blocking([] { return 1; });
    ids.insert(blocking.id());
    for (auto& handle : handles)
        ASSERT_FALSE(handle.wait().is_error());
    EXPECT_EQ(sum.load(), 1999 * 2000 / 2);
    EXPECT_EQ(ids.size(), 2001u);
    // The set is sorted, so its first element is the smallest id, and checking that one against
    // zero covers the rest.
    EXPECT_GT(*ids.begin(), 0u);
}

TEST(Runtime, blocking_jobs_run_off_the_workers_and_panic_like_tasks) {
    PanicRecorder recorder;
    auto where = tessil::spawn_blocking([] { return tessil::Runtime::on_worker_thread(); });
    EXPECT_EQ(where.wait().value(), false);

    auto failing = tessil::spawn_blocking([]() -> int { tessil::panic("boom"); });
    EXPECT_EQ(failing.wait().error().text(),
              fmt::format("task {} panicked with message \"boom\"", failing.id()));

    // A task awaits a blocking job; many jobs that block at once each get a thread.
    auto joined = tessil::spawn([]() -> Task<int> {
        // All sixteen jobs are started before the first join, so their sleeps can overlap.
        std::vector<tessil::JoinHandle<int>> jobs;
        for (int i = 0; i < 16; ++i)
            jobs.push_back(tessil::spawn_blocking([i] {
                std::this_thread::sleep_for(50ms);
                return i;
            }));
        int sum = 0;
        for (auto& job : jobs)
            sum += (co_await job.join()).value();
        // A capturing lambda is named before the co_await (see the note at tessil::Task).
        auto job = tessil::spawn_blocking(
            [owned = std::make_shared<std::string>("abc")] { return *owned; });
        auto text = co_await job.join();
        co_return sum + static_cast<int>(text.value().size());
    }());
    // The job results 0 to 15 add up to 120, and the three letters of "abc" make 123.
    EXPECT_EQ(joined.wait().value(), 123);
    EXPECT_EQ(recorder.messages(), std::vector<std::string>{"boom"});
}

TEST(Runtime, with_timeout_gives_the_value_or_the_deadline_error) {
    auto outcome = tessil::block_on([]() -> Task<std::vector<std::string>> {
        std::vector<std::string> texts;
        // The limit is far above what the task needs, so a slow machine does not turn this into a
        // time-out.
        auto fast = co_await tessil::with_timeout(60s, answer());
        texts.push_back(fast.is_error() ? fast.error().text() : std::to_string(fast.value()));
        auto slow = co_await tessil::with_timeout(10ms, sleeps_forever());
        texts.push_back(slow.is_error() ? slow.error().text() : "ended");
        // A join can be timed out too; the task it waits for goes on. That task waits for a
        // permit held until the timed join has given up, however slowly the machine runs.
        tessil::AsyncSemaphore gate(1);
        // The permit must be taken before the other task starts, or that task could acquire it and
        // finish before the timed join gives up.
        auto held = gate.try_acquire();
        auto other = tessil::spawn([](tessil::AsyncSemaphore& gate) -> Task<int> {
            auto permit = co_await gate.acquire();
            co_return 5;
        }(gate));
        auto timed_join = co_await tessil::with_timeout(10ms, other.join());
        texts.push_back(timed_join.is_error() ? timed_join.error().text() : "joined");
        // Returning the permit lets the other task run to its end, which shows that the timed-out
        // join did not cancel it.
        held.reset();
        auto late = co_await other.join();
        texts.push_back(std::to_string(late.value()));
        co_return texts;
    }());
    EXPECT_EQ(outcome, (std::vector<std::string>{"42", "deadline has elapsed",
                                                 "deadline has elapsed", "5"}));
}

TEST(Runtime, with_timeout_passes_a_panic_on) {
    PanicRecorder recorder;
    auto handle = tessil::spawn([]() -> Task<ErrorOr<int>> {
        // The panic does not become an error value of the inner ErrorOr. It passes through
        // with_timeout and ends the spawned task, so the join error carries that task's id.
        co_return co_await tessil::with_timeout(60s, panics_with("boom"));
    }());
    EXPECT_EQ(handle.wait().error().text(),
              fmt::format("task {} panicked with message \"boom\"", handle.id()));
}

TEST(Runtime, block_on_raises_a_panic_again) {
    PanicRecorder recorder;
    try {
        // With no handle to hold a join error, the panic is thrown again on the calling thread as
        // a PanicException.
        tessil::block_on(panics_with("boom"));
        FAIL() << "no panic";
    } catch (const tessil::PanicException& panic) {
        EXPECT_EQ(panic.info().message, "boom");
    }
    // Raising the panic again must not call the hook a second time.
    EXPECT_EQ(recorder.messages().size(), 1u);
}

TEST(Semaphore, permits_are_returned_on_drop_and_waiters_served_in_order) {
    tessil::AsyncSemaphore slots(2);
    {
        auto a = slots.try_acquire();
        auto b = slots.try_acquire();
        ASSERT_TRUE(a && b);
        EXPECT_FALSE(slots.try_acquire());
        EXPECT_EQ(slots.available(), 0u);
        // An early release returns the permit at once, and the end of the block must not return it
        // again.
        a->release();
        EXPECT_EQ(slots.available(), 1u);
        // Moving hands the permit over without returning it, so the count stays at 1. When the
        // block ends, `moved` returns it and the emptied `b` adds nothing.
        auto moved = std::move(*b);
        EXPECT_EQ(slots.available(), 1u);
    }
    EXPECT_EQ(slots.available(), 2u);

    // Many tasks through two slots: never more than two inside at once.
    std::atomic<int> inside{0}, most{0};
    std::vector<tessil::JoinHandle<void>> handles;
    for (int i = 0; i < 50; ++i) {
        handles.push_back(tessil::spawn([](tessil::AsyncSemaphore& slots, std::atomic<int>& inside,
                                           std::atomic<int>& most) -> Task<void> {
            // The permit lives until the coroutine ends, after `inside` has been lowered, so the
            // counter cannot count a task whose permit has already gone to another.
            auto permit = co_await slots.acquire();
            int now = ++inside;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // The permit is held across a suspension, so other tasks get to run and try to enter
            // meanwhile.
            co_await tessil::sleep_for(1ms);
            --inside;
        }(slots, inside, most)));
    }
    for (auto& handle : handles)
        ASSERT_FALSE(handle.wait().is_error());
    // An exact 2 checks both sides: no third task got in, and the two slots were really used
    // together.
    EXPECT_EQ(most.load(), 2);
    EXPECT_EQ(slots.available(), 2u);
}

TEST(Semaphore, a_cancelled_or_timed_out_acquire_takes_no_permit) {
    tessil::AsyncSemaphore slots(1);
    auto held = slots.try_acquire();
    ASSERT_TRUE(held);
    auto waiter = tessil::spawn([](tessil::AsyncSemaphore& slots) -> Task<void> {
        auto permit = co_await slots.acquire();
    }(slots));
    // Gives the waiter time to join the semaphore's queue before it is aborted.
    std::this_thread::sleep_for(5ms);
    waiter.abort();
    EXPECT_EQ(waiter.wait().error().text(), fmt::format("task {} was cancelled", waiter.id()));

    auto timed = tessil::block_on([](tessil::AsyncSemaphore& slots) -> Task<bool> {
        // The only permit is still held, so this acquire can end in no other way than by its
        // deadline.
        auto permit = co_await tessil::with_timeout(5ms, slots.acquire());
        co_return permit.is_error();
    }(slots));
    EXPECT_TRUE(timed);

    held.reset();
    // Had the aborted or the timed-out waiter stayed in the queue, the returned permit could have
    // gone to it and the count would be 0.
    EXPECT_EQ(slots.available(), 1u);
    EXPECT_TRUE(slots.try_acquire());
}

// Waiters leave the queue from its middle (time-outs and aborts) while others stay queued: the
// ones left are still served, and no permit is lost.
TEST(Semaphore, waiters_leaving_from_the_middle_leave_the_rest_served) {
    tessil::AsyncSemaphore slots(1);
    auto held = slots.try_acquire();
    ASSERT_TRUE(held);
    enum class Kind { Plain, Timed, Aborted };
    // The kinds are interleaved so that leavers sit between waiters that stay: 0 is aborted, 1
    // timed, 2 and 3 plain, 4 timed, 5 plain, and then it repeats. Of the 120 waiters, 40 are
    // timed, 20 aborted and 60 plain.
    auto kind_of = [](int i) {
        return i % 3 == 1 ? Kind::Timed : i % 6 == 0 ? Kind::Aborted : Kind::Plain;
    };
    constexpr int kWaiters = 120;
    std::vector<tessil::JoinHandle<bool>> handles;
    for (int i = 0; i < kWaiters; ++i) {
        handles.push_back(
            tessil::spawn([](tessil::AsyncSemaphore& slots, bool timed, int i) -> Task<bool> {
                if (timed) {
                    // Limits run from 1 to 7 milliseconds and do not follow the order of arrival:
                    // waiter 4 has 5 ms but waiter 7 has 1 ms.
                    auto permit = co_await tessil::with_timeout(
                        std::chrono::milliseconds(1 + i % 7), slots.acquire());
                    co_return !permit.is_error();
                }
                auto permit = co_await slots.acquire();
                co_return true;
            }(slots, kind_of(i) == Kind::Timed, i)));
    }
    for (int i = 0; i < kWaiters; ++i) {
        if (kind_of(i) == Kind::Aborted)
            handles[i].abort();
    }
    // The permit is held: every timed wait ends with its deadline, and every aborted one once its
    // abort reaches it (it is delivered on the task's strand, so it is awaited, not assumed).
    for (int i = 0; i < kWaiters; ++i) {
        // A plain waiter cannot finish while the permit is held here, so waiting for one now would
        // block for ever.
        if (kind_of(i) == Kind::Plain)
            continue;
        auto waited = handles[i].wait();
        // The two ways of leaving look different from outside: an aborted task has a join error,
        // while a timed one ends normally and returns false.
        if (kind_of(i) == Kind::Aborted) {
            ASSERT_TRUE(waited.is_error()) << i;
            EXPECT_EQ(waited.error().text(), fmt::format("task {} was cancelled", handles[i].id()));
        } else {
            ASSERT_FALSE(waited.is_error()) << waited.error().text();
            EXPECT_FALSE(waited.value()) << i;
        }
    }
    // One permit now serves the 60 plain waiters in turn, as each returns it when its coroutine
    // ends. A queue damaged by the leavers would leave one of the waits below hanging.
    held.reset();
    for (int i = 0; i < kWaiters; ++i) {
        if (kind_of(i) != Kind::Plain)
            continue;
        auto waited = handles[i].wait();
        ASSERT_FALSE(waited.is_error()) << waited.error().text();
        EXPECT_TRUE(waited.value());
    }
    // The single permit is back after passing through all of them, neither lost nor doubled.
    EXPECT_EQ(slots.available(), 1u);
}

TEST(Runtime, joins_timing_out_from_the_middle_leave_the_task_running) {
    auto sleeper = tessil::spawn(sleeps_forever());
    std::vector<tessil::JoinHandle<bool>> joins;
    for (int i = 0; i < 80; ++i) {
        // Eighty tasks wait on the same handle by reference, so `sleeper` has to outlive them,
        // which the loop of waits below ensures. Their limits of 1 to 9 milliseconds repeat, so
        // they leave in mixed order.
        joins.push_back(tessil::spawn([](tessil::JoinHandle<void>& sleeper, int i) -> Task<bool> {
            auto joined =
                co_await tessil::with_timeout(std::chrono::milliseconds(1 + i % 9), sleeper.join());
            // Comparing the text tells the deadline from a join error of the sleeper itself, which
            // would also be an error.
            co_return joined.is_error() && joined.error().text() == "deadline has elapsed";
        }(sleeper, i)));
    }
    for (auto& join : joins) {
        auto joined = join.wait();
        ASSERT_FALSE(joined.is_error()) << joined.error().text();
        EXPECT_TRUE(joined.value());
    }
    // The joins gave up, yet the task goes on until it is aborted explicitly.
    EXPECT_FALSE(sleeper.is_finished());
    sleeper.abort();
    EXPECT_EQ(sleeper.wait().error().text(), fmt::format("task {} was cancelled", sleeper.id()));
}

namespace {

ErrorOr<int> parse_positive(int value) {
    if (value <= 0)
        return tessil::Error::formatted("not positive: {}", value);
    return value;
}

Task<ErrorOr<int>> doubled(int value) {
    // A coroutine may not use a plain return, so CO_TRY leaves with co_return where TRY would
    // return. For -1 the doubling is not reached.
    int checked = CO_TRY(parse_positive(value));
    co_return checked * 2;
}

Task<ErrorOr<void>> chained(int value) {
    // The awaited result is named first and then moved into CO_TRY, so the co_await stays outside
    // the macro. An error passes from ErrorOr<int> to ErrorOr<void>, and a value is dropped.
    auto twice = co_await doubled(value);
    CO_TRY(std::move(twice));
    co_return ErrorOr<void>{};
}

} // namespace

TEST(Runtime, co_try_returns_the_error_from_a_coroutine) {
    EXPECT_EQ(tessil::block_on(doubled(4)).value(), 8);
    EXPECT_EQ(tessil::block_on(doubled(-1)).error().text(), "not positive: -1");
    EXPECT_FALSE(tessil::block_on(chained(1)).is_error());
    EXPECT_EQ(tessil::block_on(chained(0)).error().text(), "not positive: 0");
}

TEST(Runtime, run_blocking_gives_one_result_for_the_job_and_the_join) {
    PanicRecorder recorder;
    // A job that already returns an ErrorOr is not wrapped a second time, a plain result is
    // wrapped, and a job without a result gives ErrorOr<void>. The caller therefore has a single
    // error to check.
    static_assert(std::is_same_v<decltype(tessil::run_blocking([] { return ErrorOr<int>(1); })),
                                 Task<ErrorOr<int>>>);
    static_assert(
        std::is_same_v<decltype(tessil::run_blocking([] { return 1; })), Task<ErrorOr<int>>>);
    static_assert(std::is_same_v<decltype(tessil::run_blocking([] {})), Task<ErrorOr<void>>>);

    auto texts = tessil::block_on([]() -> Task<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto value = tessil::run_blocking([] { return ErrorOr<int>(7); });
        // The task is a named variable, so it must be moved into the co_await, which uses it up.
        auto valued = co_await std::move(value);
        seen.push_back(valued.is_error() ? valued.error().text() : std::to_string(valued.value()));

        auto failing =
            tessil::run_blocking([]() -> ErrorOr<int> { return tessil::Error("no disk"); });
        auto failed = co_await std::move(failing);
        seen.push_back(failed.error().text());

        auto plain = tessil::run_blocking([] { return std::string("plain"); });
        auto planed = co_await std::move(plain);
        seen.push_back(planed.value());

        auto panicking = tessil::run_blocking([]() -> ErrorOr<int> { tessil::panic("boom"); });
        // The panic arrives as an ordinary error of the result and does not unwind this coroutine,
        // so the list is still returned.
        auto panicked = co_await std::move(panicking);
        seen.push_back(panicked.error().text());
        co_return seen;
    }());
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], "7");
    EXPECT_EQ(texts[1], "no disk");
    EXPECT_EQ(texts[2], "plain");
    // The id belongs to a job started inside run_blocking and is not known here, so just the start
    // and the end of the text are compared.
    EXPECT_TRUE(texts[3].starts_with("task ")) << texts[3];
    EXPECT_TRUE(texts[3].ends_with(" panicked with message \"boom\"")) << texts[3];
    // The error "no disk" is a normal result and does not reach the hook, unlike the panic.
    EXPECT_EQ(recorder.messages(), std::vector<std::string>{"boom"});
}

TEST(Runtime, a_timed_out_join_leaves_the_task_to_a_later_join) {
    auto sleeper = tessil::spawn(sleeps_forever());
    // The handle is passed by reference because it is needed again afterwards, and block_on
    // returns before this function goes on.
    auto timed_out = tessil::block_on([](tessil::JoinHandle<void>& sleeper) -> Task<bool> {
        auto joined = co_await tessil::with_timeout(5ms, sleeper.join());
        co_return joined.is_error() && joined.error().text() == "deadline has elapsed";
    }(sleeper));
    EXPECT_TRUE(timed_out);
    EXPECT_FALSE(sleeper.is_finished());
    sleeper.abort();
    // The same handle can still be joined after an earlier join was abandoned, and it now reports
    // the cancellation.
    EXPECT_EQ(sleeper.wait().error().text(), fmt::format("task {} was cancelled", sleeper.id()));
}
