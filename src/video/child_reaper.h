#pragma once

namespace pairwick {

// Removes the registry entries of encoders that have ended, which returns their transcode
// permits; recomputes the mosaic-active flag when a mosaic encoder was among them. Does nothing
// (and creates nothing) when the registry was never used. Never fails.
void reap_finished_children();

} // namespace pairwick
