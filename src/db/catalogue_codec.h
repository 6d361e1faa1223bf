#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessil/float_text.h"

namespace pairwick {

// Column texts of table `metadata`: vectors and difference hashes as compact JSON lists of
// lists, text fingerprints as blobs of little-endian 64-bit words.

// Shortest text that reads back to the same float: plain from 1e-6 up to 1e13 (always with a
// point), scientific outside; non-finite values are written as null.
inline constexpr tessil::PlainExponents kVectorFloatLayout{-6, 12};
void append_float_text(std::string& out, float value);

std::string encode_vectors(std::vector<std::vector<float>> const& vectors);
std::string encode_dhashes(std::vector<std::vector<uint8_t>> const& dhashes);
std::vector<uint8_t> encode_text_fp(std::vector<uint64_t> const& values);

// Nothing when the text is not a JSON list of lists of numbers (of integers 0-255).
std::optional<std::vector<std::vector<float>>> decode_vectors(std::string_view text);
std::optional<std::vector<std::vector<uint8_t>>> decode_dhashes(std::string_view text);
// One value per whole group of 8 bytes; trailing bytes are ignored.
std::vector<uint64_t> decode_text_fp(std::span<uint8_t const> blob);

} // namespace pairwick
