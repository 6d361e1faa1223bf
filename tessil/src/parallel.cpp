/*
 * Caps TBB's parallelism for the whole process, with 0 raised to 1; the cap lasts until the next
 * call replaces it.
 */
#include "tessil/parallel.h"

#include <memory>
#include <mutex>

#include <tbb/global_control.h>

namespace tessil {

void set_parallel_thread_limit(size_t threads) {
    static std::mutex mutex;
    static std::unique_ptr<tbb::global_control> limit;
    std::lock_guard lock(mutex);
    // TBB obeys the lowest of the live limits, so the old one goes first.
    limit.reset();
    limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                  threads == 0 ? 1 : threads);
}

} // namespace tessil
