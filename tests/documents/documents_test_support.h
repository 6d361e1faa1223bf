/*
 * Makes the image and archive files that document tests read, both well-formed ones and ones whose
 * headers claim something untrue. Image helpers return encoded bytes, which a test can pass to the
 * archive helper as entries; archive and GIF helpers write into the caller's temporary folder and
 * return the path. The false sizes are made in two ways: a PNG is assembled chunk by chunk around
 * a declared size, and a finished ZIP is copied with its size fields overwritten. Archive errors
 * are reported through GoogleTest expectations, so the helpers belong inside a running test.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <vips/vips8>
#include <zip.h>
#include <zlib.h>

#include "image_features/image_libraries.h"
#include "support/temp_folder.h"

namespace pairwick::testing {

// A PNG of `width` x `height` with a gradient, so that its pages are not blank.
inline std::string png_bytes(int width, int height, int seed = 0) {
    // Has to come before the first libvips call, since this helper may be the first thing in the
    // process to touch an image.
    start_image_libraries();
    vips::VImage x = vips::VImage::xyz(width, height);
    // The seed shifts the first band by 37 steps, wrapping at 256, so pages of one size but
    // different seeds have different pixels.
    vips::VImage image = (x[0] * (255.0 / width) + seed * 37) % 256;
    image = image.bandjoin((x[1] * (255.0 / height)) % 256)
                .bandjoin(seed * 50 % 256)
                .cast(VIPS_FORMAT_UCHAR);
    void* buffer = nullptr;
    size_t size = 0;
    // libvips allocates the buffer and leaves it to the caller, so it is copied into the string
    // and then released with g_free.
    image.write_to_buffer(".png", &buffer, &size);
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

// PNG stores its integers with the highest byte first: 258 becomes 00 00 01 02.
inline std::string big_endian(uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}

// A PNG whose header declares `width` x `height` but holds almost no data.
inline std::string png_header_only(uint32_t width, uint32_t height) {
    auto chunk = [](const std::string& type, const std::string& data) {
        // The checksum of a PNG chunk covers its type and data but not the length in front, so
        // these two are joined first.
        const std::string covered = type + data;
        const uLong crc = ::crc32(0, reinterpret_cast<const Bytef*>(covered.data()),
                                  static_cast<uInt>(covered.size()));
        return big_endian(static_cast<uint32_t>(data.size())) + covered +
               big_endian(static_cast<uint32_t>(crc));
    };
    // The explicit length is needed because the literal contains zero bytes, at which the string
    // would otherwise end.
    std::string ihdr =
        big_endian(width) + big_endian(height) + std::string("\x08\x02\x00\x00\x00", 5);
    // An empty stored deflate block.
    std::string idat("\x78\x01\x01\x00\x00\xff\xff\x00\x00\x00\x01", 11);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) +
           chunk("IEND", "");
}

// A ZIP archive of the entries in order ("name/" with empty content is a folder).
inline std::string make_cbz(const TempFolder& folder, const std::string& name,
                            const std::vector<std::pair<std::string, std::string>>& entries) {
    const std::string path = folder.file(name);
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    for (const auto& [entry, content] : entries) {
        if (entry.ends_with("/")) {
            zip_dir_add(archive, entry.c_str(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        // libzip reads the content only when the archive is closed, so it needs a copy that
        // outlives this loop; the final argument 1 lets libzip free it. The extra byte keeps
        // malloc from being asked for zero bytes when an entry is empty.
        void* copy = std::malloc(content.size() + 1);
        std::memcpy(copy, content.data(), content.size());
        zip_source_t* source = zip_source_buffer(archive, copy, content.size(), 1);
        EXPECT_GE(zip_file_add(archive, entry.c_str(), source, ZIP_FL_ENC_UTF_8), 0);
    }
    // The archive is written here, so errors in reading the sources or writing the file show up
    // only now.
    EXPECT_EQ(zip_close(archive), 0);
    return path;
}

// One deflated entry of `size` zero bytes.
inline std::string make_zip_bomb(const TempFolder& folder, const std::string& name,
                                 const std::string& entry, size_t size) {
    return make_cbz(folder, name, {{entry, std::string(size, '\0')}});
}

// A copy of a one-entry archive whose two size fields claim `claimed` bytes instead.
inline std::string copy_with_claimed_size(const std::string& archive, const std::string& copy,
                                          uint32_t claimed) {
    std::string bytes = read_file(archive);
    // Overwrites four bytes at an offset from the first place the signature occurs, lowest byte
    // first as ZIP requires: 1000 becomes E8 03 00 00.
    auto patch = [&](const std::string& signature, size_t offset) {
        size_t at = bytes.find(signature);
        EXPECT_NE(at, std::string::npos);
        for (int k = 0; k < 4; ++k)
            bytes[at + offset + k] = static_cast<char>(claimed >> (8 * k));
    };
    // The uncompressed size stands at byte 22 of the local header and at byte 24 of the central
    // directory record. Both are changed, so a reader finds the same claim in either.
    patch(std::string("PK\x03\x04", 4), 22);
    patch(std::string("PK\x01\x02", 4), 24);
    write_file(copy, bytes);
    return copy;
}

// An animated GIF of `frames` frames, each a different colour.
inline std::string make_gif(const TempFolder& folder, const std::string& name, int frames,
                            int width, int height) {
    start_image_libraries();
    std::vector<vips::VImage> pages;
    // The remainder is taken before the subtraction, which keeps each value within 0 to 255. Frame
    // 5 gets 200 and 255 - 44 = 211.
    for (int i = 0; i < frames; ++i)
        pages.push_back(
            (vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3)) +
             std::vector<double>{static_cast<double>(40 * i % 256),
                                 static_cast<double>(255 - 60 * i % 256), 128})
                .cast(VIPS_FORMAT_UCHAR));
    // Frames are stacked in one column. The copy gives an image of its own whose metadata may be
    // changed, as libvips images can be shared.
    vips::VImage strip =
        vips::VImage::arrayjoin(pages, vips::VImage::option()->set("across", 1)).copy();
    // Tells the GIF writer where to cut the column into frames; without it the column would be a
    // single tall picture.
    strip.set("page-height", height);
    strip.set("delay", std::vector<int>(static_cast<size_t>(frames), 100));
    const std::string path = folder.file(name);
    strip.gifsave(path.c_str());
    return path;
}

} // namespace pairwick::testing
