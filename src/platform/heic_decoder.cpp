/*
 * Decodes the primary image of a HEIF container in two steps. HeicFile::open parses the bytes,
 * finds the image handle and checks the declared size against the caller's limit before any pixels
 * are decoded. HeicFile::decode then uses that handle to produce RGB or RGBA pixels and packs
 * their rows in place. Pointers obtained from libheif go into owners that use HeifRelease, so
 * failures on the way free what was already made.
 */
#include "platform/heic_decoder.h"

#include <cstring>

#include <libheif/heif.h>

namespace pairwick {

namespace detail {

// The overloads let one deleter type serve all three owners. They are defined here because the
// header only forward-declares the libheif types.
void HeifRelease::operator()(heif_context* context) const {
    heif_context_free(context);
}
void HeifRelease::operator()(heif_image_handle* handle) const {
    heif_image_handle_release(handle);
}
void HeifRelease::operator()(heif_image* image) const {
    heif_image_release(image);
}

} // namespace detail

namespace {

tessil::Error heif_failure(const heif_error& error) {
    // A null or empty message is replaced, so the error has some text in either case.
    return tessil::Error(error.message && *error.message ? error.message : "HEIF decoding failed");
}

} // namespace

tessil::ErrorOr<HeicFile> HeicFile::open(std::vector<std::byte> bytes, uint64_t max_pixels) {
    HeicFile file;
    file.m_bytes = std::move(bytes);
    file.m_context.reset(heif_context_alloc());
    if (!file.m_context)
        return tessil::Error("HEIF decoding failed: out of memory");
    // An empty vector may have no buffer; libheif reads nothing from it either way.
    static const std::byte kNothing{};
    const void* data = file.m_bytes.empty() ? &kNothing : file.m_bytes.data();
    heif_error error = heif_context_read_from_memory_without_copy(file.m_context.get(), data,
                                                                  file.m_bytes.size(), nullptr);
    if (error.code != heif_error_Ok)
        return heif_failure(error);
    heif_image_handle* raw_handle = nullptr;
    error = heif_context_get_primary_image_handle(file.m_context.get(), &raw_handle);
    if (error.code != heif_error_Ok)
        return heif_failure(error);
    file.m_handle.reset(raw_handle);

    const int width = heif_image_handle_get_width(raw_handle);
    const int height = heif_image_handle_get_height(raw_handle);
    // Tested before the casts, because a negative size would turn into a huge unsigned one.
    if (width <= 0 || height <= 0)
        return tessil::Error::formatted("HEIF image has an invalid size {}x{}", width, height);
    // Multiplied in 64 bits: 65536x65536 is 4294967296, which would wrap to 0 in 32 bits. An image
    // of exactly `max_pixels` passes.
    if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > max_pixels)
        return tessil::Error::formatted(
            "image of {}x{} pixels exceeds the decoding limit of {} pixels", width, height,
            max_pixels);
    file.m_width = static_cast<uint32_t>(width);
    file.m_height = static_cast<uint32_t>(height);
    // Moving the vector hands over its buffer without relocating it, so the address libheif holds
    // stays valid in the returned object.
    return file;
}

tessil::ErrorOr<HeicImage> HeicFile::decode() const {
    // This one flag picks both the chroma format and the channel count further down; the two must
    // agree or the row size would be wrong.
    const bool alpha = heif_image_handle_has_alpha_channel(m_handle.get()) != 0;
    heif_image* raw_image = nullptr;
    heif_error error = heif_decode_image(
        m_handle.get(), &raw_image, heif_colorspace_RGB,
        alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr);
    if (error.code != heif_error_Ok)
        return heif_failure(error);
    HeicImage result;
    // Owned before the checks below, which can still return early.
    result.m_image.reset(raw_image);

    int stride = 0;
    uint8_t* plane = heif_image_get_plane(raw_image, heif_channel_interleaved, &stride);
    const int decoded_width = heif_image_get_width(raw_image, heif_channel_interleaved);
    const int decoded_height = heif_image_get_height(raw_image, heif_channel_interleaved);
    if (!plane || decoded_width <= 0 || decoded_height <= 0)
        return tessil::Error("HEIF decoding gave no pixels");
    result.m_width = static_cast<uint32_t>(decoded_width);
    result.m_height = static_cast<uint32_t>(decoded_height);
    result.m_channels = alpha ? 4 : 3;
    const size_t row_bytes = static_cast<size_t>(result.m_width) * result.m_channels;
    // A row must hold at least its pixels: 5 RGB pixels need 15 bytes.
    if (static_cast<size_t>(stride) < row_bytes)
        return tessil::Error("HEIF decoding gave a short row");
    // libheif pads rows to its alignment; closing the gaps in place gives packed rows without
    // a second full-size buffer (each row moves towards the start, so none is overwritten).
    if (static_cast<size_t>(stride) != row_bytes) {
        // Row 0 is already in place. With 15-byte rows and a stride of 16, row 1 moves from offset
        // 16 to 15, so source and target overlap and memmove is required. Rows must go in
        // ascending order.
        for (uint32_t y = 1; y < result.m_height; ++y)
            std::memmove(plane + y * row_bytes, plane + static_cast<size_t>(y) * stride, row_bytes);
    }
    // The view points into the plane that m_image owns. Moving the result moves only the pointer,
    // so the view stays valid.
    result.m_pixels = std::span<const uint8_t>(plane, row_bytes * result.m_height);
    return result;
}

} // namespace pairwick
