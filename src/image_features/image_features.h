#pragma once

#include <optional>
#include <span>
#include <string>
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

// What `image_features` takes from the pixels before the model runs: the measures and the
// model input, all made from the same scaled image.
struct MeasuredImage {
    DifferenceHash dhash{};
    double sharpness{0};
    // The model input (150528 floats); empty when it could not be made, with the reason.
    std::vector<float> input;
    std::string input_error;
};

// Scales the image to at most 1280 pixels (triangle filter), measures sharpness and difference
// hash and makes the model input. Never fails.
MeasuredImage measure_image(const vips::VImage& image);

// The one vector of the measured image, retrying a failed embedding once; absent (with the two
// "[vectorize]" lines written) when both tries failed.
std::optional<std::vector<EmbeddingVector>> embed_measured_image(SiglipEngine& engine,
                                                                 const MeasuredImage& measured);

// The vectors of several measured images, in their order. While the model takes batches and
// the engine's runs agree with single runs, one run embeds all those with an input; the others,
// and all of them when the run fails or once the engine learnt that the model refuses such runs
// or that they give other vectors than single runs, are embedded one by one as
// `embed_measured_image` does. Each image gets the vector that it gets alone. Frame batches
// (`batch_inference_disabled`) are not affected.
std::vector<std::optional<std::vector<EmbeddingVector>>>
embed_measured_images(SiglipEngine& engine, std::span<const MeasuredImage* const> images);

// `measure_image`, then `embed_measured_image`. Never fails.
ImageFeatures image_features(const vips::VImage& image, SiglipEngine& engine);

} // namespace pairwick
