#pragma once

namespace pairwick {

// Starts libvips and the EXIF reader once per process; every decoder calls it.
void start_image_libraries();

} // namespace pairwick
