#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <vips/vips8>

namespace pairwick {

inline constexpr uint32_t kAnalysisMaxSide = 1280;

using DifferenceHash = std::array<uint8_t, 8>;

// An image holding its own copy of `size` bytes of interleaved samples.
vips::VImage image_from_pixels(const void* data, size_t size, int width, int height, int bands,
                               VipsBandFormat format);
// An image reading `size` bytes of interleaved samples in place: they must outlive it.
vips::VImage image_over_pixels(const void* data, size_t size, int width, int height, int bands,
                               VipsBandFormat format);

// Resamples to exactly `width` x `height` (aspect ratio not kept); an image already of that
// size is returned as it is.
vips::VImage resize_exact(const vips::VImage& image, int width, int height, VipsKernel kernel);
// 8-bit RGB: alpha dropped, 16-bit and float samples converted, grey copied to three bands.
vips::VImage to_rgb8(const vips::VImage& image);
// 8-bit grey by the library's luma conversion.
vips::VImage to_grey8(const vips::VImage& image);
// The pixels of an 8-bit image, rows without padding.
std::vector<uint8_t> pixel_bytes(const vips::VImage& image);

// The two measures of the image's grey pixels (by the library's luma conversion):
// - sharpness: the largest 4-neighbour Laplacian variance over a 4 x 4 grid of the grey image
//   scaled to at most 1280 pixels; 0 under 3 pixels wide or high;
// - dhash: of the 9 x 8 grey thumbnail, bit 0x80 >> k of byte i set when pixel k of row i is
//   darker than k + 1.
struct GreyMeasures {
    double sharpness{0};
    DifferenceHash dhash{};
};
GreyMeasures grey_measures(const vips::VImage& image);

} // namespace pairwick
