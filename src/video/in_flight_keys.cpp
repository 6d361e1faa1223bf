/*
 * Claims a key by inserting it into a mutex-guarded set, retrying after a sleep while another job
 * has it.
 */
#include "video/in_flight_keys.h"

namespace pairwick {

tessil::Task<InFlightKeys::Guard> InFlightKeys::hold(std::string key) {
    while (!try_insert(key))
        co_await tessil::sleep_for(m_poll);
    co_return Guard(*this, std::move(key));
}

bool InFlightKeys::contains(const std::string& key) {
    auto keys = m_keys.lock();
    return keys->contains(key);
}

bool InFlightKeys::try_insert(const std::string& key) {
    auto keys = m_keys.lock();
    // Test and claim are one insert under one lock, so two waiters cannot both win.
    return keys->insert(key).second;
}

void InFlightKeys::release(const std::string& key) {
    auto keys = m_keys.lock();
    keys->erase(key);
}

} // namespace pairwick
