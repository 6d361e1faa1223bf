#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ipc/event_sink.h"

namespace pairwick::testing {

// Keeps every emitted event in order, from any thread. A test that must also act on an event
// derives from it and calls emit() first.
class RecordingSink : public EventSink {
  public:
    using Event = std::pair<std::string, tessil::Json>;

    tessil::ErrorOr<void> emit(std::string_view event, const tessil::Json& payload) override {
        std::lock_guard lock(m_mutex);
        m_events.emplace_back(std::string(event), payload);
        m_arrived.notify_all();
        return {};
    }
    std::vector<Event> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // True once `count` events have arrived; the limit only turns events that never come into a
    // failure.
    bool wait_for_events(size_t count,
                         std::chrono::seconds limit = std::chrono::seconds(90)) const {
        std::unique_lock lock(m_mutex);
        return m_arrived.wait_for(lock, limit, [&] { return m_events.size() >= count; });
    }

  private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_arrived;
    std::vector<Event> m_events;
};

} // namespace pairwick::testing
