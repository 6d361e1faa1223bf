#pragma once

#include <cstddef>
#include <optional>

namespace tessil {

// The processors the calling thread may run on (its affinity mask, which threads and programs it
// starts inherit): under `taskset -c 0,1` two, whatever the machine has. None when the system
// does not tell.
std::optional<size_t> available_cores();

} // namespace tessil
