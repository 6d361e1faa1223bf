/*
 * Computes single-precision dot products, either for one pair or for a packed block of rows
 * against many columns. Packing puts value k of all rows side by side, so one column value can be
 * multiplied with a whole vector of rows at once. One template does the block arithmetic for three
 * vector widths, and the first dot_block call settles which width this processor gets.
 */
#include "clustering/dot_product.h"

#include <cstring>

namespace pairwick {

namespace {

// Each lane of an accumulator is one dot product summed in position order: the lanes run
// across pairs, never across positions, so the result equals dot_product bit for bit. A column
// value is broadcast as `x - 0`, which is x for every x (also -0), so it folds to a broadcast.
template <typename V, size_t kRowVectors, size_t kColumns>
[[gnu::always_inline]] inline void dot_block_tiled(const float* packed, const float* const* columns,
                                                   size_t column_count, float* out) {
    constexpr size_t kLanes = sizeof(V) / sizeof(float);
    static_assert(kLanes * kRowVectors == kDotBlockRows);
    size_t c = 0;
    // Full tiles take kColumns columns together. With 10 columns and tiles of 4, this loop handles
    // columns 0 to 7 and the loop below takes 8 and 9.
    for (; c + kColumns <= column_count; c += kColumns) {
        V acc[kColumns][kRowVectors] = {};
        for (size_t k = 0; k < kEmbeddingDims; ++k) {
            V rows[kRowVectors];
            // The copy serves as an unaligned load, so `packed` needs no more than float
            // alignment.
            for (size_t v = 0; v < kRowVectors; ++v)
                std::memcpy(&rows[v], packed + k * kDotBlockRows + v * kLanes, sizeof(V));
            for (size_t j = 0; j < kColumns; ++j) {
                const V column = columns[c + j][k] - V{};
                for (size_t v = 0; v < kRowVectors; ++v)
                    acc[j][v] = acc[j][v] + rows[v] * column;
            }
        }
        for (size_t j = 0; j < kColumns; ++j)
            for (size_t v = 0; v < kRowVectors; ++v)
                std::memcpy(out + (c + j) * kDotBlockRows + v * kLanes, &acc[j][v], sizeof(V));
    }
    for (; c < column_count; ++c) {
        V acc[kRowVectors] = {};
        for (size_t k = 0; k < kEmbeddingDims; ++k) {
            const V column = columns[c][k] - V{};
            for (size_t v = 0; v < kRowVectors; ++v) {
                V rows;
                std::memcpy(&rows, packed + k * kDotBlockRows + v * kLanes, sizeof(V));
                acc[v] = acc[v] + rows * column;
            }
        }
        for (size_t v = 0; v < kRowVectors; ++v)
            std::memcpy(out + c * kDotBlockRows + v * kLanes, &acc[v], sizeof(V));
    }
}

using Float4 = float __attribute__((vector_size(16)));
using Float8 = float __attribute__((vector_size(32)));
using Float16 = float __attribute__((vector_size(64)));

// The target attribute allows 64-byte instructions in this function alone, and the template is
// inlined into it to be built with them. It must not run before the processor check in
// pick_dot_block.
[[gnu::target("avx512f")]] void dot_block_avx512(const float* packed, const float* const* columns,
                                                 size_t column_count, float* out) {
    dot_block_tiled<Float16, 2, 4>(packed, columns, column_count, out);
}

[[gnu::target("avx2")]] void dot_block_avx2(const float* packed, const float* const* columns,
                                            size_t column_count, float* out) {
    dot_block_tiled<Float8, 4, 2>(packed, columns, column_count, out);
}

void dot_block_sse2(const float* packed, const float* const* columns, size_t column_count,
                    float* out) {
    dot_block_tiled<Float4, 8, 1>(packed, columns, column_count, out);
}

using DotBlockFunction = void (*)(const float*, const float* const*, size_t, float*);

// Tests the widest set first, since a processor with avx512f also reports avx2. The last choice
// needs no test.
DotBlockFunction pick_dot_block() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f"))
        return dot_block_avx512;
    if (__builtin_cpu_supports("avx2"))
        return dot_block_avx2;
    return dot_block_sse2;
}

} // namespace

// This plain order of additions is the reference for the block routines. Reordering or fusing the
// operations here alone would change the last bits of a score.
float dot_product(const float* a, const float* b) {
    float sum = 0.0f;
    for (size_t k = 0; k < kEmbeddingDims; ++k)
        sum = sum + a[k] * b[k];
    return sum;
}

// `packed` must hold kPackedBlockFloats floats, which is 768 * 32 = 24576. Clearing them first
// means that with 20 rows, lanes 20 to 31 hold zeros instead of stale values. Rows past the 32nd
// are ignored.
void pack_dot_block(const float* const* rows, size_t count, float* packed) {
    std::memset(packed, 0, kPackedBlockFloats * sizeof(float));
    for (size_t r = 0; r < count && r < kDotBlockRows; ++r) {
        if (rows[r] == nullptr)
            continue;
        for (size_t k = 0; k < kEmbeddingDims; ++k)
            packed[k * kDotBlockRows + r] = rows[r][k];
    }
}

void dot_block(const float* packed, const float* const* columns, size_t column_count, float* out) {
    // A function-local static is initialised once, even with several threads calling, so the
    // processor is probed on the first call only.
    static const DotBlockFunction function = pick_dot_block();
    function(packed, columns, column_count, out);
}

} // namespace pairwick
