#pragma once

// What several benchmarks share: a sink that drops events, a stopwatch, the process's peak memory,
// the machine's load, and the way out on a failed step.

#include <errno.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ipc/event_sink.h"
#include "tessil/cores.h"

namespace pairwick::bench {

class NullSink final : public EventSink {
  public:
    tessil::ErrorOr<void> emit(std::string_view, const tessil::Json&) override { return {}; }
};

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The cores this process may run on: under `taskset -c 0,1` two, as on a two-core machine.
inline unsigned cores_available() {
    return static_cast<unsigned>(tessil::available_cores().value_or(1));
}

// User and system time of every thread of the process so far.
inline double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The process's peak resident memory so far.
inline uint64_t peak_resident_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<uint64_t>(usage.ru_maxrss);
}

// Ends the benchmark with "{program}: {text}" on standard error and status 1.
[[noreturn]] inline void fail(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
    std::exit(1);
}

// Wall time since it was made, and how many cores the process kept busy on average meanwhile.
class CpuStopwatch {
  public:
    struct Reading {
        double seconds;
        double busy_cores;
    };
    Reading read() const {
        const double seconds = seconds_since(m_start);
        return {seconds, seconds > 0 ? (process_cpu_seconds() - m_cpu) / seconds : 0};
    }

  private:
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    double m_cpu = process_cpu_seconds();
};

// The 1-, 5- and 15-minute load averages: the machine is shared, so every figure says it.
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return fmt::format("{} {} {}", one, five, fifteen);
}

} // namespace pairwick::bench
