#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tessil/result.h"

struct heif_context;
struct heif_image_handle;
struct heif_image;

namespace pairwick {

namespace detail {
struct HeifRelease {
    void operator()(heif_context* context) const;
    void operator()(heif_image_handle* handle) const;
    void operator()(heif_image* image) const;
};
} // namespace detail

// The decoded primary image of a HEIC/HEIF file, upright (the container's rotation and
// mirroring are already applied), as interleaved 8-bit RGB or RGBA rows without padding. The
// pixels are libheif's own plane and live as long as this object.
class HeicImage {
  public:
    uint32_t width() const { return m_width; }
    uint32_t height() const { return m_height; }
    uint32_t channels() const { return m_channels; }
    std::span<const uint8_t> pixels() const { return m_pixels; }

  private:
    friend class HeicFile;
    HeicImage() = default;

    std::unique_ptr<heif_image, detail::HeifRelease> m_image;
    uint32_t m_width{0};
    uint32_t m_height{0};
    uint32_t m_channels{3};
    std::span<const uint8_t> m_pixels;
};

// A HEIC/HEIF file parsed from its bytes. The upright size of the primary image is known before
// its pixels are decoded, so that a caller can wait for memory first.
class HeicFile {
  public:
    // Fails with the library's text, or when the declared size exceeds `max_pixels`.
    static tessil::ErrorOr<HeicFile> open(std::vector<std::byte> bytes, uint64_t max_pixels);

    uint32_t width() const { return m_width; }
    uint32_t height() const { return m_height; }
    uint64_t pixel_count() const { return static_cast<uint64_t>(m_width) * m_height; }

    // Fails with the library's text.
    tessil::ErrorOr<HeicImage> decode() const;

  private:
    HeicFile() = default;

    // libheif reads the bytes in place, so they outlive the context (members end in reverse).
    std::vector<std::byte> m_bytes;
    std::unique_ptr<heif_context, detail::HeifRelease> m_context;
    std::unique_ptr<heif_image_handle, detail::HeifRelease> m_handle;
    uint32_t m_width{0};
    uint32_t m_height{0};
};

} // namespace pairwick
