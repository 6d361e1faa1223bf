#include "image_features/display_jpeg.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include <exiv2/exiv2.hpp>

#include "files/file_reader.h"
#include "image_features/image_decoding.h"
#include "image_features/image_libraries.h"
#include "image_features/image_measures.h"
#include "image_features/jpeg_encoding.h"

namespace pairwick {

namespace fs = std::filesystem;
using vips::VImage;

namespace {

enum class DisplayFormat { Heic, Tiff, CameraRaw, Shown };

// Camera raw files are read whole to find their previews; the largest sensors' files stay far
// below this.
constexpr uint64_t kMaxRawFileBytes = 512ull << 20;

DisplayFormat display_format(const fs::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == ".heic" || extension == ".heif")
        return DisplayFormat::Heic;
    if (extension == ".tif" || extension == ".tiff")
        return DisplayFormat::Tiff;
    for (std::string_view raw : {".cr2", ".cr3", ".nef", ".arw", ".dng", ".orf", ".rw2", ".raw"}) {
        if (extension == raw)
            return DisplayFormat::CameraRaw;
    }
    return DisplayFormat::Shown;
}

// Error texts name the photo once: the libraries' own texts name it only sometimes.
tessil::Error naming(const tessil::Error& error, const fs::path& path) {
    return error.text().starts_with(path.string()) ? error : error.with_prefix(path.string());
}

// 8-bit sRGB for the JPEG encoder, transparent parts over white as the page shows them.
VImage opaque_rgb8(VImage image) {
    if (image.has_alpha() &&
        (image.format() == VIPS_FORMAT_UCHAR || image.format() == VIPS_FORMAT_USHORT)) {
        const double opaque = image.format() == VIPS_FORMAT_USHORT ? 65535.0 : 255.0;
        image = image.flatten(VImage::option()
                                  ->set("background", std::vector<double>{opaque})
                                  ->set("max_alpha", opaque));
    }
    return to_rgb8(image);
}

tessil::ErrorOr<std::vector<std::byte>> encode_display(const DecodedImage& decoded) {
    try {
        return encode_jpeg(opaque_rgb8(decoded.pixels));
    } catch (const vips::VError& error) {
        return tessil::Error(vips_error_text(error));
    }
}

// Holds the pixels of `header` in the budget while `convert` decodes and encodes them. An image
// above the decoding limit reserves nothing: the decoder refuses it.
template <typename Convert>
tessil::ErrorOr<std::vector<std::byte>>
convert_within_budget(const VImage& header, PixelBudget& budget, Convert convert) {
    const uint64_t pixels =
        static_cast<uint64_t>(header.width()) * static_cast<uint64_t>(header.height());
    std::optional<PixelBudget::Reservation> held;
    if (pixels <= kMaxDecodePixels)
        held.emplace(budget.reserve(pixels));
    return convert();
}

tessil::ErrorOr<std::vector<std::byte>> tiff_jpeg(const fs::path& path, PixelBudget& budget) {
    start_image_libraries();
    // The header is read from the path as the decoder will read it; a FIFO or device in the
    // file's place is refused first instead of blocking the loader.
    if (auto file = FileReader::open(path.string()); file.is_error())
        return file.error();
    VImage header;
    try {
        header =
            VImage::tiffload(path.c_str(), VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    } catch (const vips::VError& error) {
        return tessil::Error(vips_error_text(error));
    }
    return convert_within_budget(header, budget, [&]() -> tessil::ErrorOr<std::vector<std::byte>> {
        return encode_display(TRY(decode_image_file_oriented(path)));
    });
}

// The largest preview a camera raw file embeds (the raw sensor data itself needs a raw
// developer the image library lacks), turned by the file's orientation; the preview's own
// orientation, when it has one, is not applied as well.
tessil::ErrorOr<std::vector<std::byte>> raw_preview_jpeg(const fs::path& path,
                                                         PixelBudget& budget) {
    start_image_libraries();
    auto read = read_regular_file(path.string(), kMaxRawFileBytes);
    if (read.is_error())
        return read.error();
    const std::vector<std::byte> bytes = read.release_value();
    std::vector<std::byte> preview;
    try {
        auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.data()),
                                               static_cast<long>(bytes.size()));
        if (!image.get())
            return tessil::Error("not a camera raw file");
        image->readMetadata();
        Exiv2::PreviewManager previews(*image);
        const Exiv2::PreviewPropertiesList list = previews.getPreviewProperties();
        auto largest = std::max_element(
            list.begin(), list.end(),
            [](const Exiv2::PreviewProperties& a, const Exiv2::PreviewProperties& b) {
                const uint64_t area_a = static_cast<uint64_t>(a.width_) * a.height_;
                const uint64_t area_b = static_cast<uint64_t>(b.width_) * b.height_;
                return area_a != area_b ? area_a < area_b : a.size_ < b.size_;
            });
        if (largest == list.end())
            return tessil::Error("the camera raw file holds no preview image");
        const Exiv2::PreviewImage found = previews.getPreviewImage(*largest);
        const auto* data = reinterpret_cast<const std::byte*>(found.pData());
        preview.assign(data, data + found.size());
    } catch (const std::exception& error) {
        return tessil::Error(error.what());
    }
    VImage header;
    try {
        header = VImage::new_from_buffer(preview.data(), preview.size(), "",
                                         VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    } catch (const vips::VError& error) {
        return tessil::Error(vips_error_text(error));
    }
    const uint32_t orientation = exif_orientation_of_bytes(bytes);
    return convert_within_budget(header, budget, [&]() -> tessil::ErrorOr<std::vector<std::byte>> {
        DecodedImage decoded = TRY(decode_image_bytes(preview));
        try {
            decoded.pixels = apply_orientation(decoded.pixels, orientation);
        } catch (const vips::VError& error) {
            return tessil::Error(vips_error_text(error));
        }
        return encode_display(decoded);
    });
}

} // namespace

bool needs_display_jpeg(const fs::path& path) {
    return display_format(path) != DisplayFormat::Shown;
}

tessil::ErrorOr<std::vector<std::byte>> display_jpeg(const fs::path& path, PixelBudget& budget) {
    auto converted = [&]() -> tessil::ErrorOr<std::vector<std::byte>> {
        switch (display_format(path)) {
        case DisplayFormat::Heic:
            // The decoder holds the pixels in the budget itself while libheif decodes them.
            return encode_display(TRY(decode_heic_image(path, DecodeSize::Full, budget)));
        case DisplayFormat::Tiff:
            return tiff_jpeg(path, budget);
        case DisplayFormat::CameraRaw:
            return raw_preview_jpeg(path, budget);
        case DisplayFormat::Shown:
            break;
        }
        return tessil::Error("the webview shows this format itself");
    }();
    if (converted.is_error())
        return naming(converted.error(), path);
    return converted;
}

} // namespace pairwick
