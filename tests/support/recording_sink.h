#pragma once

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
        return {};
    }
    std::vector<Event> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
};

} // namespace pairwick::testing
