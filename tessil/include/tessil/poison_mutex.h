#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tessil/result.h"

namespace tessil {

// A mutex around a value that remembers when a holder unwound (panicked) while holding it;
// every later lock reports the poisoning, and callers decide whether to go on.
template <typename T> class PoisonMutex {
  public:
    class Guard {
      public:
        Guard(Guard&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr)),
              m_exceptions_at_lock(other.m_exceptions_at_lock),
              m_was_poisoned(other.m_was_poisoned) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (!m_owner)
                return;
            if (std::uncaught_exceptions() > m_exceptions_at_lock)
                m_owner->m_poisoned = true;
            m_owner->m_mutex.unlock();
        }

        T& operator*() { return m_owner->m_value; }
        T* operator->() { return &m_owner->m_value; }
        const T& operator*() const { return m_owner->m_value; }
        const T* operator->() const { return &m_owner->m_value; }
        // True when the mutex had been poisoned before this lock.
        bool was_poisoned() const { return m_was_poisoned; }

      private:
        friend class PoisonMutex;
        explicit Guard(PoisonMutex& owner)
            : m_owner(&owner), m_exceptions_at_lock(std::uncaught_exceptions()),
              m_was_poisoned(owner.m_poisoned) {}

        PoisonMutex* m_owner;
        int m_exceptions_at_lock;
        bool m_was_poisoned;
    };

    template <typename... Args>
    explicit PoisonMutex(Args&&... args) : m_value(std::forward<Args>(args)...) {}
    PoisonMutex(const PoisonMutex&) = delete;
    PoisonMutex& operator=(const PoisonMutex&) = delete;

    // Locks whatever the poison state; the guard tells whether it was poisoned.
    Guard lock() {
        m_mutex.lock();
        return Guard(*this);
    }

    // Locks when no one holds the mutex, whatever the poison state; empty when it is held.
    std::optional<Guard> try_lock() {
        if (!m_mutex.try_lock())
            return std::nullopt;
        return Guard(*this);
    }

    // Locks, or fails with `poisoned_text` when an earlier holder unwound.
    ErrorOr<Guard> lock_or(std::string_view poisoned_text) {
        Guard guard = lock();
        if (guard.was_poisoned())
            return Error(std::string(poisoned_text));
        return guard;
    }

    bool is_poisoned() const {
        std::lock_guard lock(m_mutex);
        return m_poisoned;
    }

  private:
    mutable std::mutex m_mutex;
    bool m_poisoned{false};
    T m_value;
};

} // namespace tessil
