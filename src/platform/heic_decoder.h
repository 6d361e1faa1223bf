#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "tessil/result.h"

namespace pairwick {

// The primary image of a HEIC/HEIF file, upright (the container's rotation and mirroring are
// already applied), as interleaved 8-bit RGB or RGBA rows without padding.
struct HeicImage {
    uint32_t width{0};
    uint32_t height{0};
    uint32_t channels{3};
    std::vector<uint8_t> pixels;
};

// Fails with the library's text, or when the declared size exceeds `max_pixels`.
tessil::ErrorOr<HeicImage> decode_heic_file(const std::filesystem::path& path, uint64_t max_pixels);

} // namespace pairwick
