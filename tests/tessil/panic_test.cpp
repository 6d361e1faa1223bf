/*
 * Checks how a panic is reported and what it does to a mutex held at that moment. A panic calls
 * the installed hook on its own thread and then unwinds as an exception, and the tests record what
 * the hook saw and compare it afterwards. The hook is shared by the process, so each test that
 * panics replaces it through a scope object that restores it. Worker threads catch their own
 * panics and are joined before the results are read.
 */
#include "tessil/panic.h"
#include "tessil/poison_mutex.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Replaces the hook for one test and puts the previous one back.
class HookScope {
  public:
    // The previous hook is taken first, then copied into the new one so that a test can chain to
    // it. The member keeps its own copy for the destructor.
    explicit HookScope(std::function<void(const tessil::PanicInfo&, const tessil::PanicHook&)> hook)
        : m_previous(tessil::take_panic_hook()) {
        tessil::set_panic_hook([hook = std::move(hook), previous = m_previous](
                                   const tessil::PanicInfo& info) { hook(info, previous); });
    }
    // Nested scopes must end in reverse order, as local variables do, or an older hook would be
    // put back over a newer one.
    ~HookScope() { tessil::set_panic_hook(std::move(m_previous)); }

  private:
    tessil::PanicHook m_previous;
};

// Its destructor clears the flag during unwinding, so a hook that still reads true ran while the
// frame was intact.
struct Alive {
    bool* flag;
    ~Alive() { *flag = false; }
};

} // namespace

TEST(PanicHook, runs_on_the_panicking_thread_before_unwinding_and_chains) {
    struct Seen {
        std::optional<std::string> message;
        std::string file;
        unsigned line = 0;
        std::thread::id thread;
        bool frame_alive = false;
        int inner_calls = 0;
    } seen;
    bool alive = false;
    unsigned panic_line = 0;

    // An inner hook (standing for the standard one) and an outer hook that wraps it.
    HookScope inner(
        [&](const tessil::PanicInfo&, const tessil::PanicHook&) { ++seen.inner_calls; });
    // Installed last, so it is the one the panic calls, and it reaches the inner hook through
    // `previous`.
    HookScope outer([&](const tessil::PanicInfo& info, const tessil::PanicHook& previous) {
        seen.message = info.message;
        seen.file = info.location.file_name();
        seen.line = info.location.line();
        seen.thread = std::this_thread::get_id();
        seen.frame_alive = alive;
        previous(info);
    });

    std::thread::id panicking;
    std::thread worker([&] {
        panicking = std::this_thread::get_id();
        try {
            alive = true;
            Alive guard{&alive};
            // The panic call must stay on the very next line, because the location in the report
            // is compared with this number.
            panic_line = __LINE__ + 1;
            tessil::panic(fmt::format("{} {}", "formatted", 7));
        } catch (const tessil::PanicException& panic) {
            EXPECT_EQ(panic.info().message, "formatted 7");
        }
    });
    // Joining makes the worker's writes to `seen` and `panicking` visible here, so these need no
    // lock.
    worker.join();

    EXPECT_EQ(seen.message, "formatted 7");
    EXPECT_TRUE(seen.file.ends_with("panic_test.cpp")) << seen.file;
    EXPECT_EQ(seen.line, panic_line);
    EXPECT_EQ(seen.thread, panicking);
    EXPECT_TRUE(seen.frame_alive) << "the hook ran after unwinding began";
    EXPECT_EQ(seen.inner_calls, 1);

    // A payload that is not a text, and a foreign exception turned into a panic.
    std::vector<std::optional<std::string>> messages;
    // This hook does not chain, so the two earlier ones see nothing of the panics below.
    HookScope collect([&](const tessil::PanicInfo& info, const tessil::PanicHook&) {
        messages.push_back(info.message);
    });
    EXPECT_THROW(tessil::panic_without_message(), tessil::PanicException);
    auto info = tessil::panic_from_exception(std::make_exception_ptr(std::runtime_error("io")));
    EXPECT_EQ(info.message, "io");
    // The exception is built directly, not by a panic call, so the conversion must keep its info
    // and add no third message.
    auto kept = tessil::panic_from_exception(std::make_exception_ptr(tessil::PanicException(
        tessil::PanicInfo{"already reported", std::source_location::current()})));
    EXPECT_EQ(kept.message, "already reported");
    EXPECT_EQ(messages, (std::vector<std::optional<std::string>>{std::nullopt, "io"}))
        << "a PanicException's hook already ran; it does not run again";
}

TEST(PoisonMutex, a_panic_while_held_poisons_and_later_locks_report_it) {
    HookScope quiet([](const tessil::PanicInfo&, const tessil::PanicHook&) {});
    tessil::PoisonMutex<int> counter(0);
    {
        auto guard = counter.lock();
        *guard = 1;
    }
    EXPECT_FALSE(counter.is_poisoned()) << "an ordinary unlock does not poison";
    EXPECT_FALSE(counter.lock_or("DB lock poisoned").is_error());

    // The panic unwinds through `guard`, which poisons the mutex, and is caught inside the thread,
    // since an exception leaving a thread function ends the process.
    std::thread([&] {
        try {
            auto guard = counter.lock();
            *guard = 2;
            tessil::panic("boom");
        } catch (const tessil::PanicException&) {
        }
    }).join();

    EXPECT_TRUE(counter.is_poisoned());
    auto refused = counter.lock_or("DB lock poisoned");
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().text(), "DB lock poisoned");
    // A plain lock still succeeds on a poisoned mutex and leaves the decision to the caller,
    // unlike lock_or, which turned it into an error.
    auto guard = counter.lock();
    EXPECT_TRUE(guard.was_poisoned());
    EXPECT_EQ(*guard, 2) << "the value stays as the panicking holder left it";
}

TEST(PoisonMutex, try_lock_refuses_only_while_held_and_tells_the_poisoning) {
    HookScope quiet([](const tessil::PanicInfo&, const tessil::PanicHook&) {});
    tessil::PoisonMutex<int> value(0);
    {
        auto held = value.lock();
        // The attempt comes from a second thread, and the join ends it while `held` is still
        // alive.
        std::thread([&] { EXPECT_FALSE(value.try_lock()); }).join();
    }
    std::thread([&] {
        try {
            // The result may be empty: the first star reaches the guard and the second the value
            // it protects.
            auto guard = value.try_lock();
            ASSERT_TRUE(guard);
            EXPECT_FALSE(guard->was_poisoned());
            **guard = 3;
            tessil::panic("boom");
        } catch (const tessil::PanicException&) {
        }
    }).join();
    auto guard = value.try_lock();
    ASSERT_TRUE(guard) << "a poisoned mutex that no one holds is still taken";
    EXPECT_TRUE(guard->was_poisoned());
    EXPECT_EQ(**guard, 3);
}

TEST(PoisonMutex, a_lock_taken_while_already_unwinding_is_not_poisoned_by_that_unwinding) {
    tessil::PoisonMutex<int> value(0);
    // The lock is taken and released with an exception already in flight. A test for "is an
    // exception in flight" at release would poison here, although the holder itself did not fail.
    struct LocksInDestructor {
        tessil::PoisonMutex<int>* mutex;
        ~LocksInDestructor() {
            auto guard = mutex->lock();
            ++*guard;
        }
    };
    try {
        LocksInDestructor locker{&value};
        throw std::runtime_error("unwinding");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(value.is_poisoned());
}
