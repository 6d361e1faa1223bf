#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tessil/panic.h"
#include "tessil/result.h"

namespace tessil {

// A note for every coroutine in the tree: GCC 12 destroys a lambda or aggregate temporary made
// inside a co_await expression twice (chriskohlhoff/asio#1007). Name such a value before the
// co_await: `auto job = spawn_blocking([path] { ... }); auto result = co_await job.join();`,
// never `co_await spawn_blocking([path] { ... }).join()`. For the same reason a lambda handed to
// async_initiate inside co_await captures only raw pointers.
template <typename T = void> using Task = boost::asio::awaitable<T>;

// The process-wide asynchronous runtime: one io_context run by one worker thread per core, and
// a blocking pool for file, database and decoding work. Made on first use; it lives until the
// process ends (its threads are never joined, so exit never waits for a stuck task).
class Runtime {
  public:
    static Runtime& shared();

    boost::asio::io_context& io_context() { return m_io_context; }
    boost::asio::any_io_executor executor() { return m_io_context.get_executor(); }
    size_t worker_count() const { return m_worker_count; }

    // Runs `job` on a blocking-pool thread; threads are added while every one is busy.
    void submit_blocking(std::function<void()> job);

    // True on the runtime's worker threads, where nothing may block.
    static bool on_worker_thread();

  private:
    Runtime();
    boost::asio::io_context m_io_context;
    // Never reset: the workers run until the process ends.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work_guard;
    size_t m_worker_count{0};
};

namespace detail {

// A suspended waiter: the completion of one awaiting coroutine, resumed on its own executor.
// It may be move-constructed but never assigned: Boost 1.81's any_completion_handler move
// assignment wraps the handler in itself and recurses until the stack runs out.
struct WaitHandler {
    WaitHandler(boost::asio::any_io_executor executor_,
                boost::asio::any_completion_handler<void(boost::system::error_code)> handler_)
        : executor(std::move(executor_)), handler(std::move(handler_)) {}
    WaitHandler(WaitHandler&&) noexcept = default;
    WaitHandler& operator=(WaitHandler&&) = delete;

    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
};

template <typename Handler> WaitHandler make_waiter(Handler handler) {
    auto executor = boost::asio::get_associated_executor(handler, Runtime::shared().executor());
    return WaitHandler(std::move(executor), std::move(handler));
}

// Resumes a waiter later, never inline: the caller may still hold its own locks.
void resume_waiter(WaitHandler waiter, boost::system::error_code error);

// Suspended waiters in arrival order, guarded by the owner's mutex (held by every caller); a
// waiter whose await is cancelled leaves the list and resumes with operation_aborted. The
// entries live in list nodes and never move while others come and go.
class WaiterList {
  public:
    explicit WaiterList(std::mutex& owner_mutex) : m_owner_mutex(owner_mutex) {}
    WaiterList(const WaiterList&) = delete;
    WaiterList& operator=(const WaiterList&) = delete;

    // `owner` holds this list; a cancellation after it is gone does nothing.
    void push(WaitHandler waiter, std::weak_ptr<const void> owner);
    bool empty() const { return m_waiters.empty(); }
    WaitHandler pop_front();
    std::vector<WaitHandler> take_all();

  private:
    // Takes the owner's mutex itself: a cancellation arrives from outside.
    void cancel(uint64_t key);

    struct Entry {
        Entry(uint64_t key_, WaitHandler waiter_) : key(key_), waiter(std::move(waiter_)) {}
        Entry(Entry&&) = delete;
        Entry& operator=(Entry&&) = delete;

        uint64_t key;
        WaitHandler waiter;
    };

    std::mutex& m_owner_mutex;
    std::list<Entry> m_waiters;
    uint64_t m_next_key{0};
};

// Completion state shared by a task and its join handle.
class JoinStateBase : public std::enable_shared_from_this<JoinStateBase> {
  public:
    explicit JoinStateBase(boost::asio::any_io_executor strand);
    virtual ~JoinStateBase() = default;

    uint64_t id() const { return m_id; }
    bool is_finished() const;
    bool abort_requested() const { return m_abort_requested.load(std::memory_order_acquire); }
    void request_abort();
    boost::asio::cancellation_slot cancellation_slot() { return m_signal.slot(); }

    // The error a join yields for the exception that ended the task.
    Error failure_error(std::exception_ptr exception);
    Error cancelled_error() const;

    void add_waiter(WaitHandler handler);
    void block_until_finished();
    // The panic that ended the task, for block_on to raise again.
    std::optional<PanicInfo> panic_info() const;

  protected:
    // Called by the subclass with its result already stored under `m_mutex`.
    void finish(std::unique_lock<std::mutex>& lock);
    [[noreturn]] static void result_taken_twice();

    mutable std::mutex m_mutex;

  private:
    uint64_t m_id;
    std::atomic<bool> m_abort_requested{false};
    boost::asio::any_io_executor m_strand;     // empty for blocking jobs
    boost::asio::cancellation_signal m_signal; // used on m_strand only
    std::condition_variable m_finished_condition;
    bool m_finished{false};
    std::optional<PanicInfo> m_panic;
    WaiterList m_waiters{m_mutex};
};

template <typename T> class JoinState final : public JoinStateBase {
  public:
    using JoinStateBase::JoinStateBase;

    void complete(ErrorOr<T> result) {
        std::unique_lock lock(m_mutex);
        m_result.emplace(std::move(result));
        finish(lock);
    }
    ErrorOr<T> take_result() {
        std::lock_guard lock(m_mutex);
        if (!m_result || m_taken)
            result_taken_twice();
        m_taken = true;
        ErrorOr<T> result = std::move(*m_result);
        m_result.reset();
        return result;
    }

  private:
    std::optional<ErrorOr<T>> m_result;
    bool m_taken{false};
};

boost::asio::any_io_executor make_task_strand();

template <typename T> Task<void> run_task(std::shared_ptr<JoinState<T>> state, Task<T> task) {
    std::optional<ErrorOr<T>> result;
    if (state->abort_requested()) {
        result.emplace(state->cancelled_error());
    } else {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                result.emplace();
            } else {
                result.emplace(co_await std::move(task));
            }
        } catch (...) {
            result.emplace(state->failure_error(std::current_exception()));
        }
    }
    state->complete(std::move(*result));
}

template <typename T> Task<ErrorOr<T>> join_task(std::shared_ptr<JoinState<T>> state) {
    // A raw pointer, not a shared_ptr, in the initiation (see the note at Task); the frame
    // keeps `state` alive.
    JoinState<T>* raw = state.get();
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                         void(boost::system::error_code)>(
        [raw](auto handler) { raw->add_waiter(make_waiter(std::move(handler))); },
        boost::asio::use_awaitable);
    co_return state->take_result();
}

} // namespace detail

// The handle of a spawned task or blocking job. Dropping it detaches the task.
template <typename T> class JoinHandle {
  public:
    explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : m_state(std::move(state)) {}
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&&) noexcept = default;
    JoinHandle(const JoinHandle&) = delete;
    JoinHandle& operator=(const JoinHandle&) = delete;

    // Positive and different for every task of the process.
    uint64_t id() const { return m_state->id(); }
    bool is_finished() const { return m_state->is_finished(); }

    // The task's value, or "task {} was cancelled" / "task {} panicked with message \"…\"" /
    // "task {} panicked". The result can be taken once.
    Task<ErrorOr<T>> join() { return detail::join_task(m_state); }

    // Blocks a thread that is not a runtime worker until the task ends.
    ErrorOr<T> wait() {
        VERIFY(!Runtime::on_worker_thread());
        m_state->block_until_finished();
        return m_state->take_result();
    }

    // Cancels the task at its next await (a blocking job only when it has not started yet).
    void abort() { m_state->request_abort(); }

    // Reserved for block_on.
    const std::shared_ptr<detail::JoinState<T>>& state() const { return m_state; }

  private:
    std::shared_ptr<detail::JoinState<T>> m_state;
};

// Runs `task` as a task of its own on the shared runtime. Each task has its own strand, so its
// steps never run on two threads at once.
template <typename T> JoinHandle<T> spawn(Task<T> task) {
    auto strand = detail::make_task_strand();
    auto state = std::make_shared<detail::JoinState<T>>(strand);
    boost::asio::co_spawn(strand, detail::run_task<T>(state, std::move(task)),
                          boost::asio::bind_cancellation_slot(state->cancellation_slot(),
                                                              [state](std::exception_ptr) {}));
    return JoinHandle<T>(std::move(state));
}

// Runs `function` on the blocking pool; an exception it lets escape is a panic of that job.
template <typename F> auto spawn_blocking(F function) -> JoinHandle<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto state = std::make_shared<detail::JoinState<R>>(boost::asio::any_io_executor{});
    auto job = std::make_shared<F>(std::move(function));
    Runtime::shared().submit_blocking([state, job] {
        std::optional<ErrorOr<R>> result;
        if (state->abort_requested()) {
            result.emplace(state->cancelled_error());
        } else {
            try {
                if constexpr (std::is_void_v<R>) {
                    (*job)();
                    result.emplace();
                } else {
                    result.emplace((*job)());
                }
            } catch (...) {
                result.emplace(state->failure_error(std::current_exception()));
            }
        }
        state->complete(std::move(*result));
    });
    return JoinHandle<R>(std::move(state));
}

namespace detail {
template <typename R> struct Flattened { using Type = ErrorOr<R>; };
template <typename T> struct Flattened<ErrorOr<T>> { using Type = ErrorOr<T>; };
} // namespace detail

// Runs `function` on the blocking pool and yields its result, with the job's own error and the
// join's error in one: a job returning ErrorOr<T> gives ErrorOr<T>, not a result of a result.
// Name the task before awaiting it (see the note at Task):
// `auto job = run_blocking([path] { ... }); auto result = co_await std::move(job);`
template <typename F>
auto run_blocking(F function) -> Task<typename detail::Flattened<std::invoke_result_t<F&>>::Type> {
    auto handle = spawn_blocking(std::move(function));
    auto joined = co_await handle.join();
    if constexpr (detail::is_error_or<std::invoke_result_t<F&>>) {
        if (joined.is_error())
            co_return joined.release_error();
        co_return joined.release_value();
    } else {
        co_return joined;
    }
}

// Runs `task` on the shared runtime and blocks this (non-worker) thread until it ends; a panic
// of the task is raised again here.
template <typename T> T block_on(Task<T> task) {
    JoinHandle<T> handle = spawn(std::move(task));
    ErrorOr<T> result = handle.wait();
    if (result.is_error()) {
        if (auto info = handle.state()->panic_info())
            throw PanicException(std::move(*info));
        panic(result.release_error().release_text());
    }
    if constexpr (!std::is_void_v<T>)
        return result.release_value();
}

Task<void> sleep_for(std::chrono::steady_clock::duration duration);

// `task`'s value, or the error "deadline has elapsed" when it has not ended within `duration`
// (it is then cancelled). A panic of `task` goes on to the caller.
template <typename T>
Task<ErrorOr<T>> with_timeout(std::chrono::steady_clock::duration duration, Task<T> task) {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    // co_spawn needs a default-constructible result.
    auto boxed = [](Task<T> inner) -> Task<std::optional<Value>> {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(inner);
            co_return std::monostate{};
        } else {
            co_return co_await std::move(inner);
        }
    };
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, duration);
    // The operations are named rather than temporaries of the co_await expression, to keep
    // clear of GCC 12's coroutine temporaries faults (see the note at Task).
    auto group = boost::asio::experimental::make_parallel_group(
        boost::asio::co_spawn(executor, boxed(std::move(task)), boost::asio::deferred),
        timer.async_wait(boost::asio::deferred));
    auto outcome = co_await std::move(group).async_wait(boost::asio::experimental::wait_for_one(),
                                                        boost::asio::use_awaitable);
    auto& order = std::get<0>(outcome);
    auto& exception = std::get<1>(outcome);
    auto& value = std::get<2>(outcome);
    if (order[0] == 1)
        co_return Error("deadline has elapsed");
    if (exception)
        std::rethrow_exception(exception);
    if constexpr (std::is_void_v<T>)
        co_return ErrorOr<void>{};
    else
        co_return ErrorOr<T>(std::move(*value));
}

class AsyncSemaphore;

namespace detail {
class SemaphoreState;
}

// One permit of an AsyncSemaphore; it goes back when the permit is destroyed or released.
class SemaphorePermit {
  public:
    SemaphorePermit(SemaphorePermit&& other) noexcept;
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
    SemaphorePermit(const SemaphorePermit&) = delete;
    SemaphorePermit& operator=(const SemaphorePermit&) = delete;
    ~SemaphorePermit();

    void release();

  private:
    friend class AsyncSemaphore;
    explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state);
    std::shared_ptr<detail::SemaphoreState> m_state;
};

// A counting semaphore for tasks. Waiters are served in arrival order; a cancelled acquire
// leaves the queue without taking a permit.
class AsyncSemaphore {
  public:
    explicit AsyncSemaphore(size_t permits);
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    Task<SemaphorePermit> acquire();
    std::optional<SemaphorePermit> try_acquire();
    size_t available() const;

  private:
    std::shared_ptr<detail::SemaphoreState> m_state;
};

} // namespace tessil
