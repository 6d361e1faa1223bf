#pragma once

// What several benchmarks share: a sink that drops events, a stopwatch, the machine's load.

#include <chrono>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ipc/event_sink.h"

namespace pairwick::bench {

class NullSink final : public EventSink {
  public:
    tessil::ErrorOr<void> emit(std::string_view, const tessil::Json&) override { return {}; }
};

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The 1-, 5- and 15-minute load averages: the machine is shared, so every figure says it.
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return fmt::format("{} {} {}", one, five, fifteen);
}

} // namespace pairwick::bench
