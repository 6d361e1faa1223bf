#pragma once

#include "tessil/result.h"

namespace pairwick {

// Raises this process's soft limit on open file descriptors (RLIMIT_NOFILE) to its hard limit,
// so that open connections, the catalogue and a scan's walk do not run out at the usual soft
// 1024. Children inherit the raised limit.
tessil::ErrorOr<void> raise_descriptor_limit();

} // namespace pairwick
