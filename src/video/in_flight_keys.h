#pragma once

#include <chrono>
#include <set>
#include <string>
#include <utility>

#include "tessil/poison_mutex.h"
#include "tessil/runtime.h"

namespace pairwick {

// A set of keys whose job runs, so that one job per key runs at a time. A waiter polls, holding
// no lock while it sleeps; the holder's guard gives the key back however the job ends, also when
// its task is abandoned midway. A poisoned lock is used as it is.
class InFlightKeys {
  public:
    class Guard {
      public:
        Guard(InFlightKeys& owner, std::string key) : m_owner(&owner), m_key(std::move(key)) {}
        Guard(Guard&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr)), m_key(std::move(other.m_key)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (m_owner)
                m_owner->release(m_key);
        }

      private:
        InFlightKeys* m_owner;
        std::string m_key;
    };

    explicit InFlightKeys(std::chrono::milliseconds poll) : m_poll(poll) {}
    InFlightKeys(const InFlightKeys&) = delete;
    InFlightKeys& operator=(const InFlightKeys&) = delete;

    // Waits until no other job holds `key`, then holds it until the guard goes.
    tessil::Task<Guard> hold(std::string key);
    bool contains(const std::string& key);

  private:
    bool try_insert(const std::string& key);
    void release(const std::string& key);

    std::chrono::milliseconds m_poll;
    tessil::PoisonMutex<std::set<std::string>> m_keys;
};

} // namespace pairwick
