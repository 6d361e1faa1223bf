#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "onnx_engine/siglip_engine.h"
#include "tessil/result.h"

namespace pairwick {

inline constexpr size_t kSiglipInputSide = 224;
inline constexpr size_t kSiglipValuesPerImage = 3 * kSiglipInputSide * kSiglipInputSide;
inline constexpr size_t kEmbeddingLength = 768;

// 768 floats of Euclidean length 1 (all zeros stay zeros).
using EmbeddingVector = std::vector<float>;

// Divides by the length; the sum of squares is accumulated in single precision in index order.
void normalise_embedding(std::span<float> values);

// Runs the model on `count` preprocessed images ([count, 3, 224, 224], `values` holds
// count * 150528 floats) with a session checked out of the engine, and returns one normalised
// vector per image from the first float output of shape [count, 768].
tessil::ErrorOr<std::vector<EmbeddingVector>>
run_siglip_model(SiglipEngine& engine, std::span<const float> values, size_t count);

} // namespace pairwick
