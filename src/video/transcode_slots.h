#pragma once

#include "tessil/result.h"
#include "tessil/runtime.h"

namespace pairwick {

// The process-wide semaphore of 4 permits shared by HLS transcodes and mosaic encodes; a permit
// stands for one running encoder. Created on first use, never closed.
tessil::AsyncSemaphore& transcode_slots();

// Waits, without a limit and in arrival order, for one permit of `semaphore`. Callers that need
// a time-out race it against a timer; an abandoned wait takes no permit.
tessil::Task<tessil::ErrorOr<tessil::SemaphorePermit>>
acquire_permit(tessil::AsyncSemaphore& semaphore);

} // namespace pairwick
