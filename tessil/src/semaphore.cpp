/*
 * Limits concurrent work with permits that coroutines can await. The count and the queue of
 * waiters live in a shared SemaphoreState, which each held permit keeps alive, so a permit may
 * outlive its AsyncSemaphore. A permit given back goes straight to the longest waiter, and the
 * count rises only when nobody waits.
 */
#include <boost/asio/post.hpp>

#include "tessil/runtime.h"

namespace tessil {

namespace detail {

class SemaphoreState : public std::enable_shared_from_this<SemaphoreState> {
  public:
    explicit SemaphoreState(size_t permits) : m_available(permits) {}

    bool try_take() {
        std::lock_guard lock(m_mutex);
        // Callers already queued go first; a newcomer may not overtake them.
        if (m_available == 0 || !m_waiters.empty())
            return false;
        --m_available;
        return true;
    }

    // Completes `handler` once it holds a permit; the permit passes to it directly.
    void add_waiter(WaitHandler handler) {
        std::unique_lock lock(m_mutex);
        if (m_available > 0 && m_waiters.empty()) {
            --m_available;
            lock.unlock();
            resume_waiter(std::move(handler), {});
            return;
        }
        m_waiters.push(std::move(handler), weak_from_this());
    }

    void give_back() {
        std::unique_lock lock(m_mutex);
        if (m_waiters.empty()) {
            ++m_available;
            return;
        }
        // m_available stays as it is: the permit moves from one holder to the next, so try_take
        // cannot grab it in between.
        WaitHandler handler = m_waiters.pop_front();
        lock.unlock();
        resume_waiter(std::move(handler), {});
    }

    size_t available() const {
        std::lock_guard lock(m_mutex);
        return m_available;
    }

  private:
    mutable std::mutex m_mutex;
    size_t m_available;
    // Shares m_mutex, so a waiter's cancellation takes the same lock as the methods here.
    WaiterList m_waiters{m_mutex};
};

} // namespace detail

SemaphorePermit::SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state)
    : m_state(std::move(state)) {}

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : m_state(std::move(other.m_state)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
        // The permit held so far goes back before the new one is taken over. The self-assignment
        // check keeps a permit from releasing itself.
        release();
        m_state = std::move(other.m_state);
    }
    return *this;
}

SemaphorePermit::~SemaphorePermit() {
    release();
}

void SemaphorePermit::release() {
    // Emptying m_state first makes a second release, or one on a moved-from permit, do nothing.
    if (auto state = std::exchange(m_state, nullptr))
        state->give_back();
}

AsyncSemaphore::AsyncSemaphore(size_t permits)
    : m_state(std::make_shared<detail::SemaphoreState>(permits)) {}

Task<SemaphorePermit> AsyncSemaphore::acquire() {
    // This copy in the coroutine frame keeps the state, and so `raw`, alive while waiting, even if
    // the semaphore is destroyed.
    auto state = m_state;
    // Only trivially destructible temporaries in a co_await expression (see the note at Task).
    detail::SemaphoreState* raw = state.get();
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                         void(boost::system::error_code)>(
        [raw](auto handler) { raw->add_waiter(detail::make_waiter(std::move(handler))); },
        boost::asio::use_awaitable);
    co_return SemaphorePermit(state);
}

std::optional<SemaphorePermit> AsyncSemaphore::try_acquire() {
    if (!m_state->try_take())
        return std::nullopt;
    return SemaphorePermit(m_state);
}

size_t AsyncSemaphore::available() const {
    return m_state->available();
}

} // namespace tessil
