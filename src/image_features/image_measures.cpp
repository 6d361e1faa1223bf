#include "image_features/image_measures.h"

#include <algorithm>
#include <cstring>

#include <glib.h>

#include "image_features/image_libraries.h"

namespace pairwick {

using vips::VImage;

namespace {

// vips_image_new_from_memory or its copying form.
using PixelImageMaker = VipsImage* (*)(const void*, size_t, int, int, int, VipsBandFormat);

VImage image_made_by(PixelImageMaker make, const void* data, size_t size, int width, int height,
                     int bands, VipsBandFormat format) {
    // A PDF page may be the first image of the process: libvips must be started before it
    // holds one, or a decode starting it on another thread races its set-up.
    start_image_libraries();
    VipsImage* image = make(data, size, width, height, bands, format);
    if (!image)
        throw vips::VError();
    return VImage(image);
}

} // namespace

VImage image_from_pixels(const void* data, size_t size, int width, int height, int bands,
                         VipsBandFormat format) {
    return image_made_by(vips_image_new_from_memory_copy, data, size, width, height, bands, format);
}

VImage image_over_pixels(const void* data, size_t size, int width, int height, int bands,
                         VipsBandFormat format) {
    return image_made_by(vips_image_new_from_memory, data, size, width, height, bands, format);
}

VImage resize_exact(const VImage& image, int width, int height, VipsKernel kernel) {
    if (image.width() == width && image.height() == height)
        return image;
    const double hscale = static_cast<double>(width) / image.width();
    const double vscale = static_cast<double>(height) / image.height();
    VImage resized = image.resize(
        hscale, VImage::option()->set("vscale", vscale)->set("kernel", kernel)->set("gap", 0.0));
    // The library rounds the output size itself; a pixel of difference is cut or repeated.
    if (resized.width() != width || resized.height() != height) {
        if (resized.width() > width || resized.height() > height)
            resized = resized.crop(0, 0, std::min(resized.width(), width),
                                   std::min(resized.height(), height));
        if (resized.width() != width || resized.height() != height)
            resized = resized.embed(0, 0, width, height,
                                    VImage::option()->set("extend", VIPS_EXTEND_COPY));
    }
    return resized;
}

VImage to_rgb8(const VImage& image) {
    VImage colour = image;
    if (colour.has_alpha())
        colour = colour.extract_band(0, VImage::option()->set("n", colour.bands() - 1));
    VipsInterpretation source = vips_image_guess_interpretation(colour.get_image());
    if (source == VIPS_INTERPRETATION_MULTIBAND && colour.bands() < 3)
        source = colour.format() == VIPS_FORMAT_USHORT ? VIPS_INTERPRETATION_GREY16
                                                       : VIPS_INTERPRETATION_B_W;
    if (source != VIPS_INTERPRETATION_sRGB || colour.format() != VIPS_FORMAT_UCHAR) {
        try {
            colour = colour.colourspace(VIPS_INTERPRETATION_sRGB,
                                        VImage::option()->set("source_space", source));
        } catch (const vips::VError&) {
            // No colour route (unusual band layouts): keep the samples as they are.
        }
    }
    if (colour.format() != VIPS_FORMAT_UCHAR)
        colour = colour.cast(VIPS_FORMAT_UCHAR);
    if (colour.bands() == 1 || colour.bands() == 2)
        colour = colour.extract_band(0).bandjoin({colour.extract_band(0), colour.extract_band(0)});
    else if (colour.bands() > 3)
        colour = colour.extract_band(0, VImage::option()->set("n", 3));
    return colour.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

VImage to_grey8(const VImage& image) {
    VImage grey = to_rgb8(image).colourspace(VIPS_INTERPRETATION_B_W);
    if (grey.bands() > 1)
        grey = grey.extract_band(0);
    if (grey.format() != VIPS_FORMAT_UCHAR)
        grey = grey.cast(VIPS_FORMAT_UCHAR);
    return grey;
}

std::vector<uint8_t> pixel_bytes(const VImage& image) {
    size_t size = 0;
    void* memory = image.write_to_memory(&size);
    std::vector<uint8_t> bytes(static_cast<uint8_t*>(memory), static_cast<uint8_t*>(memory) + size);
    g_free(memory);
    return bytes;
}

namespace {

// The largest 4-neighbour Laplacian variance over a 4 x 4 grid of an 8-bit grey image. Sums
// are kept in integers: they stay far below 2^53, so the result is the one that summing the
// same values as doubles gives.
double grid_laplacian_variance(const std::vector<uint8_t>& p, int width, int height) {
    const int cell_width = width / 4;
    const int cell_height = height / 4;
    int64_t sums[16] = {};
    int64_t squares[16] = {};
    uint64_t counts[16] = {};
    for (int y = 0; y < height; ++y) {
        const int cell_row = cell_height == 0 ? 3 : std::min(y / cell_height, 3);
        const uint8_t* row = p.data() + static_cast<size_t>(y) * width;
        const bool inner_row = y > 0 && y < height - 1;
        for (int column = 0; column < 4; ++column) {
            // Columns 0 to 2 are `cell_width` wide; column 3 takes the rest of the row.
            const int first = column * cell_width;
            const int end = column == 3 ? width : first + cell_width;
            const int cell = 4 * cell_row + column;
            counts[cell] += static_cast<uint64_t>(end - first);
            if (!inner_row)
                continue;
            int64_t sum = 0;
            int64_t square = 0;
            for (int x = std::max(first, 1); x < std::min(end, width - 1); ++x) {
                const int laplacian =
                    row[x - width] + row[x + width] + row[x - 1] + row[x + 1] - 4 * row[x];
                sum += laplacian;
                square += laplacian * laplacian;
            }
            sums[cell] += sum;
            squares[cell] += square;
        }
    }
    double best = 0.0;
    for (int cell = 0; cell < 16; ++cell) {
        if (counts[cell] < 2)
            continue;
        const double n = static_cast<double>(counts[cell]);
        const double mean = static_cast<double>(sums[cell]) / n;
        best = std::max(best, std::max(static_cast<double>(squares[cell]) / n - mean * mean, 0.0));
    }
    return best;
}

double grey_sharpness(const VImage& grey) {
    VImage scaled = grey;
    int width = grey.width();
    int height = grey.height();
    const int longer = std::max(width, height);
    if (longer > static_cast<int>(kAnalysisMaxSide)) {
        const int side = static_cast<int>(kAnalysisMaxSide);
        if (width >= height) {
            height = std::max(static_cast<int>(static_cast<int64_t>(height) * side / longer), 1);
            width = side;
        } else {
            width = std::max(static_cast<int>(static_cast<int64_t>(width) * side / longer), 1);
            height = side;
        }
        scaled = resize_exact(grey, width, height, VIPS_KERNEL_LINEAR);
    }
    if (width < 3 || height < 3)
        return 0.0;
    return grid_laplacian_variance(pixel_bytes(scaled), width, height);
}

DifferenceHash grey_difference_hash(const VImage& grey) {
    const std::vector<uint8_t> p = pixel_bytes(resize_exact(grey, 9, 8, VIPS_KERNEL_LINEAR));
    DifferenceHash hash{};
    for (int i = 0; i < 8; ++i) {
        uint8_t byte = 0;
        for (int k = 0; k < 8; ++k) {
            if (p[i * 9 + k] < p[i * 9 + k + 1])
                byte |= static_cast<uint8_t>(0x80 >> k);
        }
        hash[i] = byte;
    }
    return hash;
}

} // namespace

GreyMeasures grey_measures(const VImage& image) {
    // Held in memory: the 9 x 8 resampling reads every grey row for two output rows, and
    // would convert each of them again from the colour image for every read.
    const VImage grey = to_grey8(image).copy_memory();
    return GreyMeasures{.sharpness = grey_sharpness(grey), .dhash = grey_difference_hash(grey)};
}

} // namespace pairwick
