#pragma once

#include <cstddef>

namespace pairwick {

inline constexpr size_t kEmbeddingDims = 768;

// The sum of the 768 products, accumulated in position order in single precision. Every dot
// product of the grouping is computed this way, so a score never depends on which routine
// (one pair or a block of pairs) produced it.
float dot_product(const float* a, const float* b);

// A block of kDotBlockRows vectors laid out for dot_block: value k of row r at
// packed[k * kDotBlockRows + r].
inline constexpr size_t kDotBlockRows = 32;
inline constexpr size_t kPackedBlockFloats = kEmbeddingDims * kDotBlockRows;

// Packs up to kDotBlockRows vectors; missing and null rows are zeros.
void pack_dot_block(const float* const* rows, size_t count, float* packed);

// out[c * kDotBlockRows + r] = dot_product(row r of the block, columns[c]) for c < column_count,
// bit for bit, computing many lanes at once.
void dot_block(const float* packed, const float* const* columns, size_t column_count, float* out);

} // namespace pairwick
