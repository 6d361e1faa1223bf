#include "video/transcode_slots.h"

namespace pairwick {

tessil::AsyncSemaphore& transcode_slots() {
    // Never destroyed: running encoders return their permits up to the process's last moment.
    static auto* slots = new tessil::AsyncSemaphore(4);
    return *slots;
}

tessil::Task<tessil::ErrorOr<tessil::SemaphorePermit>>
acquire_permit(tessil::AsyncSemaphore& semaphore) {
    co_return co_await semaphore.acquire();
}

} // namespace pairwick
