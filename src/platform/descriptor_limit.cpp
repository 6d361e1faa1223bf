/*
 * Lifts the soft descriptor limit to the hard one, which needs no privilege because the hard limit
 * stays unchanged.
 */
#include "platform/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace pairwick {

tessil::ErrorOr<void> raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return tessil::Error::formatted("descriptor limit: {}", std::strerror(errno));
    // Already at the ceiling, which counts as success without a second system call.
    if (limit.rlim_cur == limit.rlim_max)
        return {};
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return tessil::Error::formatted("descriptor limit {}: {}", limit.rlim_max,
                                        std::strerror(errno));
    return {};
}

} // namespace pairwick
