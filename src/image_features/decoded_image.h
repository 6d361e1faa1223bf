#pragma once

#include <cstdint>

#include <vips/vips8>

namespace pairwick {

// An upright image with its pixels in memory. `width` and `height` are the full upright size;
// `pixels` has that size unless the image was decoded for analysis, when it is already scaled
// to the analysis size (longest side 1280).
struct DecodedImage {
    vips::VImage pixels;
    uint32_t width{0};
    uint32_t height{0};
};

} // namespace pairwick
