/*
 * Checks the child registry, the reaper, the mosaic flag and the transcode slots together, using
 * real `/bin/sh` processes. A test starts a child, pairs it with an optional slot permit in a
 * `RunningChild`, and inserts that under the registry lock. Replacing, clearing or reaping the
 * entry must then give the permit back. Registry, slots and flag are shared by all tests here, so
 * an entry left behind would skew the slot counts of later ones.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <sys/wait.h>

#include "tessil/runtime.h"
#include "video/child_process_registry.h"
#include "video/child_reaper.h"
#include "video/mosaic_active_flag.h"
#include "video/sidecar.h"
#include "video/transcode_slots.h"

using namespace pairwick;
using namespace std::chrono_literals;

namespace {

// A child as the encoders start theirs; a blocking pump reads it until it ends and is reaped,
// as the HLS and mosaic code do for their encoders.
struct PumpedChild {
    std::shared_ptr<SidecarChild> child;
    std::thread pump;

    explicit PumpedChild(std::vector<std::string> args) {
        SidecarOptions options{std::move(args)};
        // The stdin test needs this pipe: `cat` sees end of input only when the parent's end
        // closes.
        options.pipe_stdin = true;
        options.pipe_stdout = false;
        options.stderr_mode = StderrMode::Null;
        auto spawned = spawn_program("/bin/sh", options);
        VERIFY(!spawned.is_error());
        child = std::shared_ptr<SidecarChild>(spawned.release_value());
        // The thread captures its own reference to the child rather than `this`, so it doesn't
        // depend on the struct's address.
        pump = std::thread([c = child] {
            for (;;) {
                auto event = c->next_event();
                if (event.is_error() || std::holds_alternative<SidecarTerminated>(event.value()))
                    return;
            }
        });
    }
    // Killing comes before joining, because the pump returns only on termination or an error;
    // otherwise a `sleep 30` child would hold up the join.
    ~PumpedChild() {
        (void)child->kill(SIGKILL);
        pump.join();
    }
    // A minute at most: the limit only turns a child that never ends into a failure.
    void wait_until_reaped() {
        // 6000 rounds of 10 ms make the minute. Running out of time is not reported here, so
        // callers must check the outcome themselves.
        for (int i = 0; i < 6000 && child->is_running(); ++i)
            std::this_thread::sleep_for(10ms);
    }
};

// Doesn't wait: with no slot free the result is empty, which also ends the draining loop in the
// last test.
std::optional<tessil::SemaphorePermit> take_slot() {
    return transcode_slots().try_acquire();
}

// The lock is held by a temporary and released at the end of the statement. Callers close the
// scope of their own guard first.
void clear_registry() {
    child_registry_lock()->clear();
}

TEST(ChildRegistry, replacing_an_entry_returns_its_permit_and_kills_its_process) {
    clear_registry();
    PumpedChild first({"-c", "sleep 30"});
    PumpedChild second({"-c", "sleep 30"});
    size_t free_before = transcode_slots().available();
    {
        auto registry = child_registry_lock();
        EXPECT_FALSE(child_registry_insert(registry, "/v/a.mkv|480",
                                           RunningChild(first.child, take_slot())));
    }
    EXPECT_EQ(transcode_slots().available(), free_before - 1);
    {
        auto registry = child_registry_lock();
        // The new permit is taken before the old entry is replaced, so two are briefly out: from 4
        // free the count goes 3, 2, then 3 again once `previous` is gone.
        auto previous = child_registry_insert(registry, "/v/a.mkv|480",
                                              RunningChild(second.child, take_slot()));
        ASSERT_TRUE(previous);
        EXPECT_EQ(previous->child, first.child);
    }
    // The replaced entry is gone: its permit is back and its process ended, not left untracked.
    EXPECT_EQ(transcode_slots().available(), free_before - 1);
    first.wait_until_reaped();
    EXPECT_FALSE(child_is_alive(first.child.get()));
    EXPECT_TRUE(child_is_alive(second.child.get()));
    {
        auto registry = child_registry_lock();
        ASSERT_NE(child_registry_get(registry, "/v/a.mkv|480"), nullptr);
        EXPECT_EQ(child_registry_get(registry, "/v/a.mkv|480")->child, second.child);
    }
    clear_registry();
    EXPECT_EQ(transcode_slots().available(), free_before);
}

TEST(ChildRegistry, releasing_an_entry_closes_the_childs_stdin) {
    clear_registry();
    // `cat` ends as soon as its input closes.
    PumpedChild reader({"-c", "cat >/dev/null"});
    {
        auto registry = child_registry_lock();
        (void)child_registry_insert(registry, "/v/b.mkv|480",
                                    RunningChild(reader.child, take_slot()));
    }
    EXPECT_TRUE(child_is_alive(reader.child.get()));
    // The test and its pump still hold the child, so releasing the entry has to end `cat` without
    // the `SidecarChild` being destroyed.
    clear_registry();
    reader.wait_until_reaped();
    EXPECT_FALSE(child_is_alive(reader.child.get()));
}

TEST(ChildRegistry, reaper_removes_finished_encoders_only_and_refreshes_the_mosaic_flag) {
    clear_registry();
    size_t free_before = transcode_slots().available();
    PumpedChild finished_mosaic({"-c", "exit 0"});
    PumpedChild finished_hls({"-c", "exit 3"});
    PumpedChild running({"-c", "sleep 30"});
    {
        // Only the two finishing children hold permits, so the free count must return fully to
        // `free_before` although the third entry stays.
        auto registry = child_registry_lock();
        (void)child_registry_insert(registry, "comp:abc_480",
                                    RunningChild(finished_mosaic.child, take_slot()));
        (void)child_registry_insert(registry, "/v/c.mkv|480",
                                    RunningChild(finished_hls.child, take_slot()));
        (void)child_registry_insert(registry, "/v/d.mkv|480",
                                    RunningChild(running.child, std::nullopt));
    }
    // Set by hand so that the final check sees it cleared; the one key left, `/v/d.mkv|480`, is
    // not a mosaic key.
    mosaic_active_flag().store(true);
    finished_mosaic.wait_until_reaped();
    finished_hls.wait_until_reaped();

    reap_finished_children();

    // This guard lives to the end of the test, so the cleanup goes through it instead of locking
    // again in `clear_registry`.
    auto registry = child_registry_lock();
    EXPECT_EQ(registry->size(), 1u);
    EXPECT_NE(child_registry_get(registry, "/v/d.mkv|480"), nullptr);
    EXPECT_EQ(transcode_slots().available(), free_before);
    EXPECT_FALSE(mosaic_active_flag().load());
    registry->clear();
}

TEST(ChildRegistry, mosaic_flag_stays_set_while_a_mosaic_encoder_lives) {
    clear_registry();
    PumpedChild mosaic({"-c", "sleep 30"});
    PumpedChild finished({"-c", "exit 0"});
    {
        auto registry = child_registry_lock();
        (void)child_registry_insert(registry, "comp:live",
                                    RunningChild(mosaic.child, std::nullopt));
        (void)child_registry_insert(registry, "comp:done",
                                    RunningChild(finished.child, std::nullopt));
    }
    // `comp:done` must have ended before the reap, so that one mosaic entry goes while `comp:live`
    // still keeps the flag true.
    finished.wait_until_reaped();
    reap_finished_children();
    EXPECT_TRUE(mosaic_active_flag().load());
    clear_registry();
}

// A key counts when it starts with `comp:`, colon included, even with nothing after it; the same
// text further into a path does not.
TEST(ChildRegistry, is_mosaic_key_needs_more_than_the_prefix) {
    EXPECT_TRUE(is_mosaic_key("comp:x"));
    EXPECT_TRUE(is_mosaic_key("comp:"));
    EXPECT_FALSE(is_mosaic_key("comp"));
    EXPECT_FALSE(is_mosaic_key("/media/comp:x|480"));
    EXPECT_FALSE(child_is_alive(nullptr));
}

TEST(TranscodeSlots, a_fifth_encoder_waits_until_a_finished_one_is_reaped) {
    clear_registry();
    // The loop below fills exactly four slots, so the test stops here if any is still taken.
    ASSERT_EQ(transcode_slots().available(), 4u);
    std::vector<std::unique_ptr<PumpedChild>> encoders;
    for (int i = 0; i < 4; ++i) {
        // Held by pointer because `PumpedChild` can be neither copied nor moved.
        encoders.push_back(std::make_unique<PumpedChild>(
            std::vector<std::string>{"-c", i == 0 ? "exit 0" : "sleep 30"}));
        auto registry = child_registry_lock();
        (void)child_registry_insert(registry, "/v/" + std::to_string(i) + "|480",
                                    RunningChild(encoders.back()->child, take_slot()));
    }
    EXPECT_EQ(transcode_slots().available(), 0u);

    auto waiter = tessil::spawn(acquire_permit(transcode_slots()));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(waiter.is_finished());

    // The exit alone frees nothing: the registry entry holds the permit until the reap removes it.
    encoders[0]->wait_until_reaped();
    reap_finished_children();
    {
        auto permit = waiter.wait();
        ASSERT_FALSE(permit.is_error());
        // The reap freed one slot and the waiter took it, hence 0 again. Its permit returns at the
        // end of this block and the other three with the clear, making 4.
        EXPECT_EQ(transcode_slots().available(), 0u);
    }
    clear_registry();
    EXPECT_EQ(transcode_slots().available(), 4u);
}

TEST(TranscodeSlots, an_abandoned_wait_takes_no_permit) {
    std::vector<tessil::SemaphorePermit> held;
    while (auto permit = take_slot())
        held.push_back(std::move(*permit));
    // All slots are held, so the wait can only time out. Had it stayed queued, it would take a
    // permit once `held` is cleared and leave 3 free instead of 4.
    auto timed = tessil::block_on(tessil::with_timeout(50ms, acquire_permit(transcode_slots())));
    EXPECT_TRUE(timed.is_error());
    held.clear();
    EXPECT_EQ(transcode_slots().available(), 4u);
}

} // namespace
