#pragma once

// Hand-made catalogue rows for the grouping tests: embedding vectors with chosen cosines,
// difference hashes with chosen distances, digests and prints.

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/catalogue_row.h"

namespace pairwick::testing {

inline constexpr size_t kDims = 768;

// A vector with the given (position, value) components, normalised in double precision.
inline std::vector<float> embedding(std::initializer_list<std::pair<size_t, double>> components) {
    double norm = 0;
    for (auto [position, value] : components)
        norm += value * value;
    norm = std::sqrt(norm);
    std::vector<float> vector(kDims, 0.0f);
    for (auto [position, value] : components)
        vector[position] = static_cast<float>(value / norm);
    return vector;
}

// Unit vector along `base` tilted towards `side` so that its cosine with the `base` axis is
// `cosine`: the dot product with axis(base) is exactly float(cosine).
inline std::vector<float> tilted(size_t base, size_t side, double cosine) {
    std::vector<float> vector(kDims, 0.0f);
    vector[base] = static_cast<float>(cosine);
    vector[side] = static_cast<float>(std::sqrt(1 - cosine * cosine));
    return vector;
}

inline std::vector<float> axis(size_t position) {
    return tilted(position, position + 1, 1.0);
}

inline double cosine(const std::vector<float>& a, const std::vector<float>& b) {
    double sum = 0;
    for (size_t k = 0; k < kDims; ++k)
        sum += static_cast<double>(a[k]) * b[k];
    return sum;
}

// A difference hash whose distance to hash_with_bits(0) is `bits`.
inline std::vector<uint8_t> hash_with_bits(int bits) {
    uint64_t value = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    std::vector<uint8_t> bytes(8);
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * (7 - i)));
    return bytes;
}

// 64 hexadecimal digits that differ from path to path.
inline std::string digest_for(const std::string& path) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : path)
        h = (h ^ c) * 1099511628211ull;
    return fmt::format("{:016x}{:016x}{:016x}{:016x}", h, h ^ 0x1111, h ^ 0x2222, h ^ 0x3333);
}

inline CatalogueRow file_row(std::string path, uint64_t size = 100000) {
    CatalogueRow row;
    row.path = std::move(path);
    row.size = size;
    row.phash = digest_for(row.path);
    row.resolution = "-";
    return row;
}

inline CatalogueRow photo(std::string path, std::vector<float> vector) {
    CatalogueRow row = file_row(std::move(path));
    row.resolution = "4032x3024";
    row.vectors = std::vector<std::vector<float>>{std::move(vector)};
    return row;
}

inline CatalogueRow photo(std::string path, std::vector<float> vector, int dhash_bits) {
    CatalogueRow row = photo(std::move(path), std::move(vector));
    row.dhashes = std::vector<std::vector<uint8_t>>{hash_with_bits(dhash_bits)};
    return row;
}

inline CatalogueRow multi(std::string path, double duration, std::vector<std::vector<float>> frames,
                          int dhash_bits) {
    CatalogueRow row = file_row(std::move(path));
    row.duration = duration;
    row.dhashes.emplace();
    for (size_t i = 0; i < frames.size(); ++i)
        row.dhashes->push_back(hash_with_bits(dhash_bits));
    row.vectors = std::move(frames);
    return row;
}

inline CatalogueRow audio(std::string path, uint64_t size, double duration, std::string print_hex) {
    CatalogueRow row = file_row(std::move(path), size);
    row.duration = duration;
    row.phash = "afp:" + print_hex;
    return row;
}

// `bytes` bytes of print text, with the first `flipped` bits of the print inverted.
inline std::string print_hex(size_t bytes, size_t flipped = 0) {
    std::string text;
    for (size_t i = 0; i < bytes; ++i) {
        auto byte = static_cast<uint8_t>(i * 37 + 11);
        for (size_t bit = 0; bit < 8; ++bit)
            if (i * 8 + bit < flipped)
                byte ^= static_cast<uint8_t>(0x80 >> bit);
        text += fmt::format("{:02x}", byte);
    }
    return text;
}

// Near-duplicate clusters with exact copies among them, so that many best scores tie.
inline std::vector<CatalogueRow> clustered_rows(size_t clusters, size_t per_cluster) {
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<CatalogueRow> rows;
    for (size_t c = 0; c < clusters; ++c) {
        std::vector<double> centre(kDims);
        for (auto& value : centre)
            value = noise(random);
        for (size_t i = 0; i < per_cluster; ++i) {
            std::vector<double> v = centre;
            double spread = (i % 3 == 0) ? 0.0 : 0.12 * static_cast<double>(i % 5);
            for (auto& value : v)
                value += spread * noise(random);
            double norm = 0;
            for (double value : v)
                norm += value * value;
            std::vector<float> unit(kDims);
            for (size_t k = 0; k < kDims; ++k)
                unit[k] = static_cast<float>(v[k] / std::sqrt(norm));
            std::string side = (c + i) % 2 == 0 ? "/a/" : "/b/";
            rows.push_back(photo(fmt::format("{}c{:03}_{:02}.jpg", side, c, i), unit,
                                 static_cast<int>(i % 4)));
        }
    }
    return rows;
}

} // namespace pairwick::testing
