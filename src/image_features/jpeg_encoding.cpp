/*
 * Encodes an image as JPEG in memory, first reducing it to 8-bit samples without alpha and
 * returning a libvips exception as an error value.
 */
#include "image_features/jpeg_encoding.h"

#include <cstring>

#include "image_features/image_libraries.h"

namespace pairwick {

using vips::VImage;

tessil::ErrorOr<std::vector<std::byte>> encode_jpeg(const VImage& image) {
    start_image_libraries();
    try {
        VImage out = image;
        // Alpha is told by the band count alone and taken to be last: 4 bands become 3, 2 become
        // 1.
        if (out.bands() == 2 || out.bands() == 4)
            out = out.extract_band(0, VImage::option()->set("n", out.bands() - 1));
        // The cast clips and does not rescale: a 16-bit sample of 1000 becomes 255.
        if (out.format() != VIPS_FORMAT_UCHAR)
            out = out.cast(VIPS_FORMAT_UCHAR);
        // Changes only the colour tag; the samples stay as they are.
        if (out.interpretation() != VIPS_INTERPRETATION_B_W &&
            out.interpretation() != VIPS_INTERPRETATION_sRGB)
            out = out.copy(VImage::option()->set("interpretation", out.bands() == 1
                                                                       ? VIPS_INTERPRETATION_B_W
                                                                       : VIPS_INTERPRETATION_sRGB));
        void* buffer = nullptr;
        size_t size = 0;
        out.write_to_buffer(".jpg", &buffer, &size,
                            VImage::option()
                                ->set("Q", kJpegQuality)
                                ->set("strip", true)
                                ->set("interlace", false)
                                ->set("optimize_coding", false));
        // The library allocated the buffer with GLib, so the bytes are copied out before g_free
        // releases it.
        std::vector<std::byte> bytes(size);
        std::memcpy(bytes.data(), buffer, size);
        g_free(buffer);
        return bytes;
    } catch (const vips::VError& error) {
        return tessil::Error(vips_error_text(error));
    }
}

} // namespace pairwick
