#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include <vips/vips8>

#include "image_features/image_measures.h"
#include "onnx_engine/siglip_engine.h"
#include "onnx_engine/siglip_inference.h"
#include "tessil/result.h"

namespace pairwick {

// Appends the image's 150528 model inputs: 224 x 224 Catmull-Rom resample (aspect ignored),
// 8-bit RGB, then the red, green and blue planes as (v / 255 - 0.5) * 2.
void siglip_preprocess(const vips::VImage& image, std::vector<float>& values);

tessil::ErrorOr<EmbeddingVector> siglip_embed_image(SiglipEngine& engine,
                                                    const vips::VImage& image);
// The same for model input already made by `siglip_preprocess` (150528 floats).
tessil::ErrorOr<EmbeddingVector> siglip_embed_input(SiglipEngine& engine,
                                                    std::span<const float> input);

// The vectors of every image in order, or the first failure.
tessil::ErrorOr<std::vector<EmbeddingVector>>
embed_frames_one_by_one(SiglipEngine& engine, const std::vector<vips::VImage>& images);

struct FrameFeatures {
    std::vector<DifferenceHash> dhashes;
    double sharpness{0};
    std::vector<EmbeddingVector> vectors;
};

// Set by the first failed batch of a video's frames; later videos' frames are embedded one at a
// time.
std::atomic<bool>& batch_inference_disabled();

// One run of the model over the input of `count` images.
tessil::ErrorOr<std::vector<EmbeddingVector>>
embed_batch_input(SiglipEngine& engine, std::span<const float> values, size_t count);

// Decodes the sampled frames of one video (format by extension, no orientation), measures
// them and embeds them in one batch (one at a time after a failed batch). Deletes every frame
// file. Blocking: the caller runs it on the blocking pool.
FrameFeatures siglip_embed_frames(std::shared_ptr<SiglipEngine> engine,
                                  const std::vector<std::filesystem::path>& frame_paths);

} // namespace pairwick
