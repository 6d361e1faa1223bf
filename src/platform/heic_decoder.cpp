#include "platform/heic_decoder.h"

#include <cstring>
#include <memory>

#include <libheif/heif.h>

namespace pairwick {

namespace {

struct ContextFree {
    void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HandleRelease {
    void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct ImageRelease {
    void operator()(heif_image* image) const { heif_image_release(image); }
};

tessil::Error heif_failure(const heif_error& error) {
    return tessil::Error(error.message && *error.message ? error.message : "HEIF decoding failed");
}

} // namespace

tessil::ErrorOr<HeicImage> decode_heic_file(const std::filesystem::path& path,
                                            uint64_t max_pixels) {
    std::unique_ptr<heif_context, ContextFree> context(heif_context_alloc());
    if (!context)
        return tessil::Error("HEIF decoding failed: out of memory");
    heif_error error = heif_context_read_from_file(context.get(), path.c_str(), nullptr);
    if (error.code != heif_error_Ok)
        return heif_failure(error);
    heif_image_handle* raw_handle = nullptr;
    error = heif_context_get_primary_image_handle(context.get(), &raw_handle);
    if (error.code != heif_error_Ok)
        return heif_failure(error);
    std::unique_ptr<heif_image_handle, HandleRelease> handle(raw_handle);

    const int width = heif_image_handle_get_width(handle.get());
    const int height = heif_image_handle_get_height(handle.get());
    if (width <= 0 || height <= 0)
        return tessil::Error::formatted("HEIF image has an invalid size {}x{}", width, height);
    if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > max_pixels)
        return tessil::Error::formatted(
            "image of {}x{} pixels exceeds the decoding limit of {} pixels", width, height,
            max_pixels);

    const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
    heif_image* raw_image = nullptr;
    error = heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB,
                              alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                              nullptr);
    if (error.code != heif_error_Ok)
        return heif_failure(error);
    std::unique_ptr<heif_image, ImageRelease> image(raw_image);

    int stride = 0;
    const uint8_t* plane =
        heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int decoded_width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int decoded_height = heif_image_get_height(image.get(), heif_channel_interleaved);
    if (!plane || decoded_width <= 0 || decoded_height <= 0)
        return tessil::Error("HEIF decoding gave no pixels");

    HeicImage result;
    result.width = static_cast<uint32_t>(decoded_width);
    result.height = static_cast<uint32_t>(decoded_height);
    result.channels = alpha ? 4 : 3;
    const size_t row_bytes = static_cast<size_t>(result.width) * result.channels;
    if (static_cast<size_t>(stride) < row_bytes)
        return tessil::Error("HEIF decoding gave a short row");
    result.pixels.resize(row_bytes * result.height);
    for (uint32_t y = 0; y < result.height; ++y)
        std::memcpy(result.pixels.data() + y * row_bytes, plane + static_cast<size_t>(y) * stride,
                    row_bytes);
    return result;
}

} // namespace pairwick
