/*
 * Supplies the image tests with sample photos, images made from literal values, raw file contents,
 * similarity measures and a way to run external tools. The functions are inline because several
 * test sources include this header. Those that create images start the image libraries first, so a
 * test can call them without any setup of its own.
 */
#pragma once

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vips/vips8>

#include "image_features/image_libraries.h"
#include "image_features/image_measures.h"

namespace pairwick::testing {

// Real photos from Debian's python3-skimage, unpacked by tests/image_features/fetch-samples.
inline std::filesystem::path sample_photo(const std::string& name) {
    // The environment variable takes precedence over the samples folder in the build directory.
    const char* folder = std::getenv("PAIRWICK_TEST_SAMPLES");
    std::filesystem::path path =
        std::filesystem::path(folder ? folder : PAIRWICK_BINARY_DIR "/samples") / name;
    // A missing sample is recorded as a failure with a hint, but the path is still returned and
    // the caller goes on.
    EXPECT_TRUE(std::filesystem::exists(path))
        << path << " is missing: run tests/image_features/fetch-samples " << path.parent_path();
    return path;
}

inline vips::VImage load_sample(const std::string& name) {
    start_image_libraries();
    // libvips opens files lazily; copy_memory decodes the pixels now, so later operations work
    // from memory and not from the file.
    return vips::VImage::new_from_file(sample_photo(name).c_str()).copy_memory();
}

// `count` small distinct JPEGs p00.jpg, p01.jpg, … directly under `folder`.
inline void make_small_photos(const std::string& folder, int count) {
    const vips::VImage astronaut = load_sample("astronaut.png");
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/p%02d.jpg", i);
        // Offsets stay below 400, so a 96 pixel crop ends at 495 at most, inside the 512 x 512
        // photo. The horizontal offset repeats only after 400 photos.
        astronaut.crop((i * 7) % 400, (i * 13) % 400, 96, 96).jpegsave((folder + name).c_str());
    }
}

inline std::vector<std::byte> file_bytes(const std::filesystem::path& path) {
    // A file that cannot be opened gives an empty vector, just like an empty file.
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> bytes(chars.size());
    // For an empty file both data pointers may be null, which memcpy does not permit even for zero
    // bytes.
    if (!chars.empty())
        std::memcpy(bytes.data(), chars.data(), chars.size());
    return bytes;
}

// An image from rows of 8-bit samples (one band per value unless `bands` says otherwise).
inline vips::VImage image_from_rows(const std::vector<std::vector<uint8_t>>& rows, int bands = 1) {
    start_image_libraries();
    std::vector<uint8_t> data;
    for (const auto& row : rows)
        data.insert(data.end(), row.begin(), row.end());
    // There must be at least one row, the rows must have equal lengths, and that length must be a
    // multiple of `bands`: six samples with three bands make two pixels.
    const int width = static_cast<int>(rows.front().size()) / bands;
    return image_from_pixels(data.data(), data.size(), width, static_cast<int>(rows.size()), bands,
                             VIPS_FORMAT_UCHAR);
}

inline double cosine(const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0, na = 0, nb = 0;
    // Extra elements of the longer vector are ignored. A vector of zeros, or an empty one, gives 0
    // instead of a division by zero.
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    return na > 0 && nb > 0 ? dot / std::sqrt(na * nb) : 0.0;
}

inline int hamming(const DifferenceHash& a, const DifferenceHash& b) {
    // XOR leaves a one where the hashes differ: 0x80 against 0x01 counts as 2. The cast is there
    // because XOR of two bytes yields an int, and popcount accepts only unsigned types.
    int bits = 0;
    for (size_t i = 0; i < a.size(); ++i)
        bits += std::popcount(static_cast<unsigned>(a[i] ^ b[i]));
    return bits;
}

// Runs a command line of the test tools (ImageMagick, exiftool, heif-enc); fails the test
// when it does not succeed.
inline void run_tool(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    // A fatal assertion leaves only this function, so the calling test continues with the failure
    // recorded.
    ASSERT_EQ(status, 0) << command;
}

} // namespace pairwick::testing
