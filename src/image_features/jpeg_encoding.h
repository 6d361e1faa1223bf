#pragma once

#include <cstddef>
#include <vector>

#include <vips/vips8>

#include "tessil/result.h"

namespace pairwick {

inline constexpr int kJpegQuality = 75;

// Baseline JPEG, quality 75; alpha dropped, grey kept grey.
tessil::ErrorOr<std::vector<std::byte>> encode_jpeg(const vips::VImage& image);

} // namespace pairwick
