#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "image_features/decoded_image.h"
#include "image_features/pixel_budget.h"
#include "tessil/result.h"

namespace pairwick {

// Images declaring more pixels than this fail to decode instead of exhausting memory
// (16384 x 16384; the largest camera sensors stay well below).
inline constexpr uint64_t kMaxDecodePixels = 16384ull * 16384ull;

enum class DecodeSize {
    // Pixels at the decoded size.
    Full,
    // Pixels already at the analysis size of `image_features` (longest side at most 1280),
    // exactly those that `scaled_for_analysis` makes of the full-size upright pixels.
    Analysis,
};

// The format is recognised from the content.
tessil::ErrorOr<DecodedImage> decode_image_bytes(std::span<const std::byte> bytes,
                                                 DecodeSize size = DecodeSize::Full);
// The same, then turned upright by the EXIF orientation.
tessil::ErrorOr<DecodedImage> decode_image_bytes_oriented(std::span<const std::byte> bytes,
                                                          DecodeSize size = DecodeSize::Full);
// The format comes from the file name's extension; content of another format fails.
tessil::ErrorOr<DecodedImage> decode_image_file(const std::filesystem::path& path,
                                                DecodeSize size = DecodeSize::Full);
tessil::ErrorOr<DecodedImage> decode_image_file_oriented(const std::filesystem::path& path,
                                                         DecodeSize size = DecodeSize::Full);
// HEIC/HEIF through libheif, which applies the container's own rotation. libheif decodes the
// whole image into memory, so its pixels are reserved from `budget` until they are reduced to
// the analysis size or handed on. Anything but a regular file fails without blocking.
tessil::ErrorOr<DecodedImage> decode_heic_image(const std::filesystem::path& path,
                                                DecodeSize size = DecodeSize::Full,
                                                PixelBudget& budget = decode_pixel_budget());

// EXIF Orientation of the primary image (1 when absent or unreadable).
uint32_t exif_orientation_of_bytes(std::span<const std::byte> bytes);
uint32_t exif_orientation_of_file(const std::filesystem::path& path);
// Applies an EXIF orientation value (0 and values above 8 change nothing).
vips::VImage apply_orientation(const vips::VImage& image, uint32_t orientation);

// The size `image_features` scales an image of `width` x `height` to.
struct PixelSize {
    uint32_t width;
    uint32_t height;
    bool operator==(const PixelSize&) const = default;
};
PixelSize analysis_size(uint32_t width, uint32_t height);

} // namespace pairwick
