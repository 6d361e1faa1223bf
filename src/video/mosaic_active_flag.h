#pragma once

#include <atomic>

namespace pairwick {

// True while a mosaic encoder is alive; the HLS prewarm waits while it is set. Set by the encode
// attempt once its encoder is registered, recomputed by refresh_composite_active_flag.
std::atomic<bool>& mosaic_active_flag();

// Recomputes the flag: true when a "comp:" entry of the registry has a live child.
void refresh_composite_active_flag();

} // namespace pairwick
