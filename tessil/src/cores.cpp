/*
 * Counts the CPUs the calling thread's affinity mask allows, which may be fewer than the machine
 * has.
 */
#include "tessil/cores.h"

#include <sched.h>

namespace tessil {

std::optional<size_t> available_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return std::nullopt;
    const int count = CPU_COUNT(&set);
    if (count <= 0)
        return std::nullopt;
    return static_cast<size_t>(count);
}

} // namespace tessil
