#pragma once

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "db_fixture.h"
#include "ipc/event_sink.h"

namespace pairwick::testing {

// Keeps every emitted event, from any thread.
class RecordingSink final : public EventSink {
  public:
    tessil::ErrorOr<void> emit(std::string_view event, tessil::Json const& payload) override {
        std::lock_guard lock(m_mutex);
        m_events.emplace_back(std::string(event), payload);
        return {};
    }
    std::vector<std::pair<std::string, tessil::Json>> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, tessil::Json>> m_events;
};

inline void write_file(std::string const& path, std::string const& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// 64 hex digits of /usr/bin/b3sum over a file.
inline std::string b3sum_of(std::string const& path) {
    auto result = run_program({"/usr/bin/b3sum", "--no-names", path});
    if (result.output.size() >= 64)
        return result.output.substr(0, 64);
    return result.output;
}

inline std::string pseudo_random_bytes(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

} // namespace pairwick::testing
