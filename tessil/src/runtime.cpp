/*
 * Runs tasks on a fixed set of detached worker threads that share one io_context, and blocking
 * jobs on a separate pool that grows and shrinks. A task's end is recorded in its JoinStateBase:
 * finish sets the flag under the mutex, wakes blocked threads and resumes the handlers queued in
 * the WaiterList. An abort travels the other way, as a cancellation signal posted to the task's
 * strand. A queued waiter leaves its list once, through a wake-up or its own cancellation, and its
 * handler is then posted, not called in place.
 */
#include "tessil/runtime.h"

#include <deque>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <pthread.h>

#include "tessil/cores.h"
#include "tessil/text.h"

namespace tessil {

namespace {

thread_local bool t_on_worker = false;

// Threads are made when a job finds none idle and leave after a spell of idleness, so long
// blocking jobs (child processes, downloads) never starve short ones.
class BlockingPool {
  public:
    void submit(std::function<void()> job) {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
        // An idle thread that was notified but has not woken yet still counts in m_idle, so the
        // whole queue is compared with it. With one idle thread, a first job gives 1 > 1 and only
        // notifies; a second one right behind it gives 2 > 1 and starts a thread. At kMaxThreads
        // jobs wait in the queue.
        if (m_jobs.size() > m_idle && m_threads < kMaxThreads) {
            ++m_threads;
            std::thread([this] { run(); }).detach();
        } else {
            m_job_ready.notify_one();
        }
    }

  private:
    static constexpr size_t kMaxThreads = 512;
    static constexpr auto kIdleTimeout = std::chrono::seconds(10);

    void run() {
        pthread_setname_np(pthread_self(), "tessil-blocking");
        std::unique_lock lock(m_mutex);
        for (;;) {
            ++m_idle;
            bool has_job =
                m_job_ready.wait_for(lock, kIdleTimeout, [this] { return !m_jobs.empty(); });
            --m_idle;
            if (!has_job) {
                --m_threads;
                return;
            }
            std::function<void()> job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            // A job must not throw: an exception leaving a thread's function terminates the
            // process.
            job();
            // Destroys what the job captured before the lock is taken again, since a destructor
            // that submits another job would deadlock under it.
            job = nullptr;
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_job_ready;
    std::deque<std::function<void()>> m_jobs;
    size_t m_threads{0};
    size_t m_idle{0};
};

// Never deleted, because detached threads may still use the pool while the process exits.
BlockingPool& blocking_pool() {
    static BlockingPool* pool = new BlockingPool;
    return *pool;
}

std::atomic<uint64_t> g_next_task_id{1};

} // namespace

Runtime& Runtime::shared() {
    static Runtime* runtime = new Runtime;
    return *runtime;
}

namespace {

// One worker per core the process may run on: under an affinity mask (taskset, a container's
// cpuset) more workers than that only take turns on the same cores.
size_t default_worker_count() {
    return available_cores().value_or(std::max(1u, std::thread::hardware_concurrency()));
}

} // namespace

Runtime::Runtime()
    : m_io_context(static_cast<int>(default_worker_count())),
      m_work_guard(m_io_context.get_executor()), m_worker_count(default_worker_count()) {
    for (size_t i = 0; i < m_worker_count; ++i) {
        std::thread([this] {
            pthread_setname_np(pthread_self(), "tessil-worker");
            t_on_worker = true;
            for (;;) {
                // A handler outside any task that throws is a panic of that handler only.
                try {
                    // The work guard keeps run() from returning when there is nothing to do. After
                    // a handler throws, run() may simply be called again, so the worker survives.
                    m_io_context.run();
                    return;
                } catch (...) {
                    panic_from_exception(std::current_exception());
                }
            }
        }).detach();
    }
}

void Runtime::submit_blocking(std::function<void()> job) {
    blocking_pool().submit(std::move(job));
}

bool Runtime::on_worker_thread() {
    return t_on_worker;
}

namespace detail {

JoinStateBase::JoinStateBase(boost::asio::any_io_executor strand)
    : m_id(g_next_task_id.fetch_add(1, std::memory_order_relaxed)), m_strand(std::move(strand)) {}

bool JoinStateBase::is_finished() const {
    std::lock_guard lock(m_mutex);
    return m_finished;
}

void JoinStateBase::request_abort() {
    // Set before the signal is posted, so that failure_error already sees the request when the
    // cancelled operation throws.
    m_abort_requested.store(true, std::memory_order_release);
    if (!m_strand)
        return;
    // The signal belongs to the task's strand; once the task has ended there is nothing to cancel.
    boost::asio::post(m_strand, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->is_finished())
            return;
        self->m_signal.emit(boost::asio::cancellation_type::terminal);
    });
}

Error JoinStateBase::cancelled_error() const {
    return Error::formatted("task {} was cancelled", m_id);
}

// Tells a cancellation from a panic. Only operation_aborted after a requested abort counts as
// cancelled; the same error without a request, or another exception after one, is reported as a
// panic. Takes m_mutex, so the caller must not hold it.
Error JoinStateBase::failure_error(std::exception_ptr exception) {
    if (abort_requested()) {
        try {
            std::rethrow_exception(exception);
        } catch (const boost::system::system_error& error) {
            if (error.code() == boost::asio::error::operation_aborted)
                return cancelled_error();
        } catch (...) {
        }
    }
    PanicInfo info = panic_from_exception(exception);
    Error error = info.message ? Error::formatted("task {} panicked with message {}", m_id,
                                                  quoted_text(*info.message, EscapeC1::Yes))
                               : Error::formatted("task {} panicked", m_id);
    std::lock_guard lock(m_mutex);
    m_panic = std::move(info);
    return error;
}

std::optional<PanicInfo> JoinStateBase::panic_info() const {
    std::lock_guard lock(m_mutex);
    return m_panic;
}

// Expects `lock` to hold m_mutex and releases it. The flag and the list change under one lock, so
// add_waiter either queues before take_all or sees m_finished, and no waiter is left behind.
void JoinStateBase::finish(std::unique_lock<std::mutex>& lock) {
    m_finished = true;
    std::vector<WaitHandler> waiters = m_waiters.take_all();
    lock.unlock();
    m_finished_condition.notify_all();
    for (auto& waiter : waiters)
        resume_waiter(std::move(waiter), {});
}

void JoinStateBase::result_taken_twice() {
    panic("the result of a task was taken twice");
}

void JoinStateBase::add_waiter(WaitHandler handler) {
    std::unique_lock lock(m_mutex);
    if (m_finished) {
        lock.unlock();
        resume_waiter(std::move(handler), {});
        return;
    }
    m_waiters.push(std::move(handler), weak_from_this());
}

// The caller holds the owner's mutex. The cancellation callback keeps a bare `this`, which is
// valid only while the owner lives, hence the weak pointer locked before cancel.
void WaiterList::push(WaitHandler waiter, std::weak_ptr<const void> owner) {
    uint64_t key = ++m_next_key;
    auto slot = boost::asio::get_associated_cancellation_slot(waiter.handler);
    if (slot.is_connected()) {
        slot.assign([owner = std::move(owner), this, key](boost::asio::cancellation_type) {
            if (auto alive = owner.lock())
                cancel(key);
        });
    }
    m_waiters.emplace_back(key, std::move(waiter));
}

WaitHandler WaiterList::pop_front() {
    VERIFY(!m_waiters.empty());
    WaitHandler waiter = std::move(m_waiters.front().waiter);
    m_waiters.pop_front();
    return waiter;
}

std::vector<WaitHandler> WaiterList::take_all() {
    std::vector<WaitHandler> waiters;
    waiters.reserve(m_waiters.size());
    for (auto& entry : m_waiters)
        waiters.push_back(std::move(entry.waiter));
    m_waiters.clear();
    return waiters;
}

// Takes the mutex itself, as it runs from the waiter's cancellation slot. If a wake-up has already
// removed the key, nothing is found and nothing happens.
void WaiterList::cancel(uint64_t key) {
    std::unique_lock lock(m_owner_mutex);
    for (auto it = m_waiters.begin(); it != m_waiters.end(); ++it) {
        if (it->key != key)
            continue;
        WaitHandler waiter = std::move(it->waiter);
        m_waiters.erase(it);
        lock.unlock();
        resume_waiter(std::move(waiter), boost::asio::error::operation_aborted);
        return;
    }
}

// Holds up the calling thread. On a worker this can deadlock if the task needs that same worker to
// go on.
void JoinStateBase::block_until_finished() {
    std::unique_lock lock(m_mutex);
    m_finished_condition.wait(lock, [this] { return m_finished; });
}

// Posting runs the handler on its own executor, outside the caller's stack and locks.
void resume_waiter(WaitHandler waiter, boost::system::error_code error) {
    auto executor = std::move(waiter.executor);
    boost::asio::post(executor, [handler = std::move(waiter.handler), error]() mutable {
        std::move(handler)(error);
    });
}

boost::asio::any_io_executor make_task_strand() {
    return boost::asio::make_strand(Runtime::shared().io_context());
}

} // namespace detail

// The timer runs on the awaiting coroutine's executor. Cancelling the sleep throws
// operation_aborted, which failure_error recognises after an abort.
Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

} // namespace tessil
