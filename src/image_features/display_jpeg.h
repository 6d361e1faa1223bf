#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "image_features/pixel_budget.h"
#include "tessil/result.h"

namespace pairwick {

// Whether the extension of `path` names a photo format the webview cannot show: HEIC/HEIF,
// TIFF or a camera raw format.
bool needs_display_jpeg(const std::filesystem::path& path);

// The photo at `path` upright, as a JPEG of quality 75 with transparent parts over white, at its
// full size. HEIC/HEIF goes through libheif (which turns it by the container's own rotation),
// TIFF through the image library with its EXIF orientation, camera raw as the largest preview
// embedded in the file, turned by the file's EXIF orientation: each turned once. An image above
// the decoding limit fails, and the whole image's pixels are held in `budget` while decoded.
tessil::ErrorOr<std::vector<std::byte>> display_jpeg(const std::filesystem::path& path,
                                                     PixelBudget& budget = decode_pixel_budget());

} // namespace pairwick
