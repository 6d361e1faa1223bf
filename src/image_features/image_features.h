#pragma once

#include <optional>
#include <vector>

#include <vips/vips8>

#include "image_features/image_measures.h"
#include "onnx_engine/siglip_engine.h"
#include "onnx_engine/siglip_inference.h"

namespace pairwick {

struct ImageFeatures {
    DifferenceHash dhash{};
    double sharpness{0};
    // The one vector of the image; absent when the embedding failed twice.
    std::optional<std::vector<EmbeddingVector>> vectors;
};

// The image scaled to at most 1280 pixels on its longer side (triangle filter); an image already
// within that is returned as it is.
vips::VImage scaled_for_analysis(const vips::VImage& image);

// Scales the image to at most 1280 pixels (triangle filter), then measures sharpness and
// difference hash and embeds it, retrying a failed embedding once. Never fails.
ImageFeatures image_features(const vips::VImage& image, SiglipEngine& engine);

} // namespace pairwick
