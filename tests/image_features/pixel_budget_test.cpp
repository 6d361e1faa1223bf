/*
 * Exercises a budget that blocks callers until their pixels fit, using real threads. One test
 * hammers it with random and oversized requests while keeping its own tally of what is held; the
 * other walks step by step through the order in which waiting requests are admitted. State lives
 * in a shared_ptr copied into each detached thread, and the test thread polls it under a deadline.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "image_features/pixel_budget.h"

namespace pairwick {
namespace {

using namespace std::chrono_literals;

// A generous deadline: only a deadlock or a reservation that never waits misses it.
constexpr auto kDeadline = 120s;

// The predicate is tested before the clock, so a condition that already holds succeeds at once. It
// runs repeatedly and should have no side effects.
template <typename Predicate> bool eventually(Predicate predicate) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Shared with detached threads, so that a deadlock fails the test instead of hanging it.
struct Contention {
    explicit Contention(uint64_t capacity) : budget(capacity) {}

    PixelBudget budget;
    // Guards held, holders and over_capacity, the test's own tally. The finished count is atomic
    // because the test polls it without this lock.
    std::mutex mutex;
    uint64_t held{0};
    int holders{0};
    bool over_capacity{false};
    std::atomic<int> finished{0};
};

TEST(PixelBudget, many_threads_never_hold_more_than_the_capacity_and_all_finish) {
    constexpr uint64_t kCapacity = 100;
    constexpr uint64_t kOversized = 150;
    constexpr int kThreads = 16;
    auto state = std::make_shared<Contention>(kCapacity);
    for (int t = 0; t < kThreads; ++t) {
        std::thread([state, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            std::uniform_int_distribution<uint64_t> sizes(1, 60);
            for (int i = 0; i < 300; ++i) {
                // Hits i = 7, 32, ... 282, so each thread makes 12 oversized requests among its
                // 300.
                const uint64_t pixels = i % 25 == 7 ? kOversized : sizes(random);
                PixelBudget::Reservation reservation = state->budget.reserve(pixels);
                {
                    // The inner scope frees the mutex before the yield, so that several threads
                    // can hold reservations at the same time.
                    std::lock_guard lock(state->mutex);
                    state->held += pixels;
                    ++state->holders;
                    // A lone holder of 150 is allowed; 150 + 1 with two holders is not.
                    if (state->held > kCapacity && state->holders > 1)
                        state->over_capacity = true;
                }
                std::this_thread::yield();
                // Locals are destroyed in reverse order, so the tally drops before the reservation
                // is returned. The other way round, a newly admitted thread could be counted
                // beside pixels already given back and raise a false alarm.
                std::lock_guard lock(state->mutex);
                state->held -= pixels;
                --state->holders;
            }
            // Counted after the last reservation is gone, so in_use() must be zero once all 16
            // threads have finished.
            state->finished.fetch_add(1);
        }).detach();
    }
    ASSERT_TRUE(eventually([&] { return state->finished.load() == kThreads; }))
        << "reservations deadlocked";
    EXPECT_FALSE(state->over_capacity);
    EXPECT_EQ(state->budget.in_use(), 0u);
    EXPECT_EQ(state->budget.waiting(), 0u);
    // Oversized requests ran, each alone.
    EXPECT_EQ(state->budget.high_water(), kOversized);
}

struct Queue {
    explicit Queue(uint64_t capacity) : budget(capacity) {}

    PixelBudget budget;
    std::atomic<bool> large_held{false};
    std::atomic<bool> release_large{false};
    std::atomic<bool> small_held{false};
};

TEST(PixelBudget, an_oversized_request_waits_for_the_budget_to_empty_then_holds_it_alone) {
    auto state = std::make_shared<Queue>(100);
    // Held in optionals so that the test can release each one at a chosen moment. 30 + 70 fills
    // the 100 exactly, so neither waits.
    std::optional<PixelBudget::Reservation> first = state->budget.reserve(30);
    std::optional<PixelBudget::Reservation> second = state->budget.reserve(70);
    EXPECT_EQ(state->budget.in_use(), 100u);
    second.reset();

    std::thread([state] {
        PixelBudget::Reservation large = state->budget.reserve(150);
        state->large_held = true;
        while (!state->release_large)
            std::this_thread::yield();
    }).detach();
    // Waiting until the large request is queued fixes the arrival order before the small one
    // starts.
    ASSERT_TRUE(eventually([&] { return state->budget.waiting() == 1; }));
    EXPECT_FALSE(state->large_held);

    // It would fit beside the first, but the large request came earlier.
    std::thread([state] {
        PixelBudget::Reservation small = state->budget.reserve(1);
        state->small_held = true;
    }).detach();
    ASSERT_TRUE(eventually([&] { return state->budget.waiting() == 2; }));
    EXPECT_FALSE(state->small_held);

    // Usage falls from 30 to 0, which is what the 150 needs.
    first.reset();
    ASSERT_TRUE(eventually([&] { return state->large_held.load(); }));
    EXPECT_EQ(state->budget.in_use(), 150u);
    EXPECT_EQ(state->budget.waiting(), 1u);
    EXPECT_FALSE(state->small_held);

    state->release_large = true;
    // small_held is set while that reservation is still alive, so the test also waits for usage to
    // reach zero.
    ASSERT_TRUE(eventually([&] { return state->small_held && state->budget.in_use() == 0; }));
    // Had the small request run beside the large one, this would be 151.
    EXPECT_EQ(state->budget.high_water(), 150u);
}

} // namespace
} // namespace pairwick
