#include "image_features/image_decoding.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include <exiv2/exiv2.hpp>

#include "files/file_reader.h"
#include "image_features/image_features.h"
#include "image_features/image_libraries.h"
#include "image_features/image_measures.h"
#include "platform/heic_decoder.h"

namespace pairwick {

using vips::VImage;

namespace {

enum class Orientation { AsStored, Exif };

// The loader family that a file extension names, as the library's loader nicknames start.
std::string_view loader_for_extension(std::string extension) {
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    struct Entry {
        std::string_view extension;
        std::string_view loader;
    };
    static constexpr Entry kTable[] = {
        {"jpg", "jpegload"},  {"jpeg", "jpegload"},  {"jpe", "jpegload"},   {"jfif", "jpegload"},
        {"png", "pngload"},   {"webp", "webpload"},  {"gif", "gifload"},    {"tif", "tiffload"},
        {"tiff", "tiffload"}, {"bmp", "magickload"}, {"ico", "magickload"}, {"tga", "magickload"},
        {"heic", "heifload"}, {"heif", "heifload"},  {"avif", "heifload"},  {"exr", "openexrload"},
        {"ppm", "ppmload"},   {"pgm", "ppmload"},    {"pbm", "ppmload"},    {"pnm", "ppmload"},
        {"pfm", "ppmload"},   {"hdr", "radload"},    {"jp2", "jp2kload"},   {"j2k", "jp2kload"},
        {"jxl", "jxlload"},
    };
    for (const Entry& entry : kTable) {
        if (entry.extension == extension)
            return entry.loader;
    }
    return {};
}

std::string loader_nickname(const char* type_name) {
    if (!type_name)
        return {};
    GType type = g_type_from_name(type_name);
    const char* nickname = type ? vips_nickname_find(type) : nullptr;
    return nickname ? nickname : "";
}

tessil::ErrorOr<void> check_pixel_budget(const VImage& header) {
    const uint64_t pixels =
        static_cast<uint64_t>(header.width()) * static_cast<uint64_t>(header.height());
    if (pixels > kMaxDecodePixels)
        return tessil::Error::formatted(
            "image of {}x{} pixels exceeds the decoding limit of {} pixels", header.width(),
            header.height(), kMaxDecodePixels);
    return {};
}

bool swaps_sides(uint32_t orientation) {
    return orientation >= 5 && orientation <= 8;
}

// Turns a lazily loaded image into an upright image in memory. At the analysis size the pixels
// are those of `scaled_for_analysis` over the upright full decode, so sharpness, difference
// hash and model input are the same whatever the decoder: the decoders' own reduced-size
// decoding (JPEG DCT scaling) keeps more detail than the triangle resample and gave large JPEGs
// up to 2.7 times the sharpness of their lossless copies, so it is not used. An upright image
// streams through the resample; one that must be turned first is held whole, its pixels
// reserved from `budget` while they are turned and scaled (absent when the caller already
// holds them).
DecodedImage finish_decode(VImage stored, uint32_t orientation, DecodeSize size,
                           PixelBudget* budget) {
    const bool turned = orientation >= 2 && orientation <= 8;
    const bool swap = swaps_sides(orientation);
    const auto width = static_cast<uint32_t>(swap ? stored.height() : stored.width());
    const auto height = static_cast<uint32_t>(swap ? stored.width() : stored.height());
    if (!turned) {
        VImage pixels = size == DecodeSize::Analysis ? scaled_for_analysis(stored) : stored;
        return DecodedImage{.pixels = pixels.copy_memory(), .width = width, .height = height};
    }
    std::optional<PixelBudget::Reservation> reservation;
    if (budget && size == DecodeSize::Analysis)
        reservation.emplace(budget->reserve(static_cast<uint64_t>(width) * height));
    VImage pixels = apply_orientation(stored.copy_memory(), orientation).copy_memory();
    if (size == DecodeSize::Analysis)
        pixels = scaled_for_analysis(pixels);
    return DecodedImage{.pixels = pixels, .width = width, .height = height};
}

// Loads lazily, checks the pixel budget, reads the orientation and decodes upright; `load`
// takes the loader's options (for a reduced-size reload too).
template <typename Load, typename ReadOrientation>
tessil::ErrorOr<DecodedImage> decode_loaded(Load load, std::string_view loader,
                                            Orientation orientation_mode,
                                            ReadOrientation read_orientation, DecodeSize size) {
    try {
        VImage stored = load(VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        TRY(check_pixel_budget(stored));
        // libheif has already applied the container's rotation; EXIF would turn it twice.
        const uint32_t orientation =
            orientation_mode == Orientation::Exif && loader != "heifload" ? read_orientation() : 1;
        return finish_decode(stored, orientation, size, &decode_pixel_budget());
    } catch (const vips::VError& error) {
        return tessil::Error(vips_error_text(error));
    }
}

tessil::ErrorOr<DecodedImage> decode_bytes(std::span<const std::byte> bytes,
                                           Orientation orientation_mode, DecodeSize size) {
    start_image_libraries();
    if (bytes.empty())
        return tessil::Error("empty image data");
    const char* loader_type = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
    if (!loader_type) {
        vips_error_clear();
        return tessil::Error("image format not recognised");
    }
    const std::string loader = loader_nickname(loader_type);
    const std::string_view family = std::string_view(loader).substr(0, loader.rfind("_buffer"));
    auto load = [&](vips::VOption* options) {
        return VImage::new_from_buffer(bytes.data(), bytes.size(), "", options);
    };
    return decode_loaded(
        load, family, orientation_mode, [&] { return exif_orientation_of_bytes(bytes); }, size);
}

tessil::ErrorOr<DecodedImage> decode_file(const std::filesystem::path& path,
                                          Orientation orientation_mode, DecodeSize size) {
    start_image_libraries();
    std::string extension = path.extension().string();
    if (!extension.empty())
        extension.erase(0, 1);
    const std::string_view expected = loader_for_extension(extension);
    if (expected.empty())
        return tessil::Error::formatted("{}: the extension names no supported image format",
                                        path.string());
    // Checked without blocking just before the loader opens it: a file swapped for a FIFO or
    // a device since the walk is refused instead of stalling the worker for good.
    if (auto file = FileReader::open(path.string()); file.is_error())
        return file.error().with_prefix(path.string());
    const std::string loader = loader_nickname(vips_foreign_find_load(path.c_str()));
    if (loader.empty())
        vips_error_clear();
    if (loader != expected)
        return tessil::Error::formatted("{}: the content is not a {} image", path.string(),
                                        extension);
    auto load = [&](vips::VOption* options) {
        return VImage::new_from_file(path.c_str(), options);
    };
    return decode_loaded(
        load, loader, orientation_mode, [&] { return exif_orientation_of_file(path); }, size);
}

uint32_t orientation_of(Exiv2::Image& image) {
    image.readMetadata();
    const Exiv2::ExifData& exif = image.exifData();
    auto it = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
    if (it == exif.end() || it->count() == 0)
        return 1;
    switch (it->typeId()) {
    case Exiv2::unsignedByte:
    case Exiv2::unsignedShort:
    case Exiv2::unsignedLong:
        break;
    default:
        return 1;
    }
    const long value = it->toLong(0);
    return value < 0 ? 1 : static_cast<uint32_t>(value);
}

} // namespace

PixelSize analysis_size(uint32_t width, uint32_t height) {
    const uint32_t longer = std::max(width, height);
    if (longer <= kAnalysisMaxSide)
        return PixelSize{width, height};
    const float scale = static_cast<float>(kAnalysisMaxSide) / static_cast<float>(longer);
    auto scaled = [scale](uint32_t side) {
        return std::max(static_cast<uint32_t>(std::round(scale * static_cast<float>(side))), 1u);
    };
    return PixelSize{scaled(width), scaled(height)};
}

uint32_t exif_orientation_of_bytes(std::span<const std::byte> bytes) {
    start_image_libraries();
    try {
        auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.data()),
                                               static_cast<long>(bytes.size()));
        return image.get() ? orientation_of(*image) : 1;
    } catch (...) {
        return 1;
    }
}

uint32_t exif_orientation_of_file(const std::filesystem::path& path) {
    start_image_libraries();
    try {
        auto image = Exiv2::ImageFactory::open(path.string());
        return image.get() ? orientation_of(*image) : 1;
    } catch (...) {
        return 1;
    }
}

VImage apply_orientation(const VImage& image, uint32_t orientation) {
    switch (orientation) {
    case 2:
        return image.flip(VIPS_DIRECTION_HORIZONTAL);
    case 3:
        return image.rot(VIPS_ANGLE_D180);
    case 4:
        return image.flip(VIPS_DIRECTION_VERTICAL);
    case 5:
        return image.rot(VIPS_ANGLE_D90).flip(VIPS_DIRECTION_HORIZONTAL);
    case 6:
        return image.rot(VIPS_ANGLE_D90);
    case 7:
        return image.rot(VIPS_ANGLE_D270).flip(VIPS_DIRECTION_HORIZONTAL);
    case 8:
        return image.rot(VIPS_ANGLE_D270);
    default:
        return image;
    }
}

tessil::ErrorOr<DecodedImage> decode_image_bytes(std::span<const std::byte> bytes,
                                                 DecodeSize size) {
    return decode_bytes(bytes, Orientation::AsStored, size);
}

tessil::ErrorOr<DecodedImage> decode_image_bytes_oriented(std::span<const std::byte> bytes,
                                                          DecodeSize size) {
    return decode_bytes(bytes, Orientation::Exif, size);
}

tessil::ErrorOr<DecodedImage> decode_image_file(const std::filesystem::path& path,
                                                DecodeSize size) {
    return decode_file(path, Orientation::AsStored, size);
}

tessil::ErrorOr<DecodedImage> decode_image_file_oriented(const std::filesystem::path& path,
                                                         DecodeSize size) {
    return decode_file(path, Orientation::Exif, size);
}

namespace {

// Far above any HEIC at the pixel limit; a larger file named .heic is refused before its
// bytes are read whole.
constexpr uint64_t kMaxHeicFileBytes = 256ull << 20;

// Wraps the decoded pixels without copying them; the image owns `heic` until it closes.
VImage image_over_heic(HeicImage heic) {
    auto* owned = new HeicImage(std::move(heic));
    const std::span<const uint8_t> pixels = owned->pixels();
    VipsImage* image = vips_image_new_from_memory(
        pixels.data(), pixels.size(), static_cast<int>(owned->width()),
        static_cast<int>(owned->height()), static_cast<int>(owned->channels()), VIPS_FORMAT_UCHAR);
    if (!image) {
        delete owned;
        throw vips::VError();
    }
    g_signal_connect(image, "postclose", G_CALLBACK(+[](VipsImage*, gpointer data) {
                         delete static_cast<HeicImage*>(data);
                     }),
                     owned);
    // Set before the image is shared; a copy with the new interpretation would make Full size
    // decoding copy the pixels again.
    image->Type = VIPS_INTERPRETATION_sRGB;
    return VImage(image);
}

} // namespace

tessil::ErrorOr<DecodedImage> decode_heic_image(const std::filesystem::path& path, DecodeSize size,
                                                PixelBudget& budget) {
    start_image_libraries();
    // libheif never opens the path itself: a FIFO or device in the file's place would block it.
    auto bytes = read_regular_file(path.string(), kMaxHeicFileBytes);
    if (bytes.is_error())
        return bytes.error().with_prefix(path.string());
    std::optional<PixelBudget::Reservation> reservation;
    HeicImage heic = TRY([&]() -> tessil::ErrorOr<HeicImage> {
        const HeicFile file = TRY(HeicFile::open(bytes.release_value(), kMaxDecodePixels));
        reservation.emplace(budget.reserve(file.pixel_count()));
        return file.decode();
    }());
    try {
        VImage stored = image_over_heic(std::move(heic));
        return finish_decode(stored, 1, size, nullptr);
    } catch (const vips::VError& error) {
        return tessil::Error(vips_error_text(error));
    }
}

} // namespace pairwick
