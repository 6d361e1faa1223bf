#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vips/vips8>

#include "image_features/jpeg_encoding.h"
#include "image_features/pixel_budget.h"
#include "tessil/poison_mutex.h"
#include "tessil/result.h"

namespace pairwick {

enum class DiscreteKind { Gif, Pdf, Cbz, Unsupported };

// Box sides of the renders: thumbnails for the scan, full size for the page commands.
inline constexpr uint32_t kPdfThumbnailBox = 384;
inline constexpr uint32_t kPdfFullBox = 1200;
inline constexpr uint32_t kCbzThumbnailBox = 384;
inline constexpr uint32_t kCbzFullBox = 1600;
inline constexpr uint64_t kMaxGifFrames = 1000;
inline constexpr uint64_t kMaxCbzEntryBytes = 268435456;
// Archives with more members are refused before their names are read: no comic has them, and
// a listing of millions would take the memory and the time of a whole scan.
inline constexpr uint64_t kMaxCbzMembers = 10000;
// CBZ page bytes held in memory at once across all workers: two entries of the largest size.
inline constexpr uint64_t kCbzEntryByteBudget = 2 * kMaxCbzEntryBytes;
inline constexpr size_t kGifCacheEntries = 4;

// By the path's lower-cased extension; `extension` gets it ("" when there is none).
DiscreteKind discrete_kind_of(std::string_view path, std::string* extension = nullptr);

enum class RenderBox { Thumbnail, FullSize };

tessil::ErrorOr<uint64_t> discrete_item_count(const std::string& path);
// The item as a baseline JPEG of quality 75.
tessil::ErrorOr<std::vector<std::byte>> render_discrete_item(const std::string& path,
                                                             uint64_t index, RenderBox box);

// Whether an archive entry is a page: not under "__MACOSX", not a hidden name, and an image
// extension (jpg, jpeg, png, webp, gif, bmp), all after full lower-casing.
bool is_cbz_image_entry(std::string_view name);

// A page's bytes and their place in the CBZ byte budget, given back when the page goes.
struct CbzPageBytes {
    std::vector<std::byte> bytes;
    PixelBudget::Reservation held;
};

// A ZIP archive opened from a regular file, read only through bounded reads: the sizes the
// archive declares are never trusted. Archives with more than 10,000 members fail to open.
class CbzArchive {
  public:
    static tessil::ErrorOr<CbzArchive> open(const std::string& path);
    CbzArchive(CbzArchive&&) noexcept;
    CbzArchive& operator=(CbzArchive&&) = delete;
    ~CbzArchive();

    // Page entries in byte-wise order of their names (UTF-8, or CP437 decoded).
    const std::vector<std::string>& pages() const { return m_pages; }
    // The page's bytes; fails with "CBZ entry too large ({} bytes)" above 256 MiB, for an entry
    // whose content is longer or shorter than it declares, and for one that does not begin
    // like an image (an archive named as a page, a run of zeros): those fail after their
    // first bytes. The declared size is held in the CBZ byte budget while the bytes live.
    tessil::ErrorOr<CbzPageBytes> read_page(size_t page) const;

  private:
    CbzArchive(void* archive, std::vector<std::string> pages, std::vector<uint64_t> indices)
        : m_archive(archive), m_pages(std::move(pages)), m_indices(std::move(indices)) {}

    void* m_archive;
    std::vector<std::string> m_pages;
    std::vector<uint64_t> m_indices;
};

// The bytes of CBZ pages being read, shared by every reader of the process.
PixelBudget& cbz_entry_byte_budget();

// Whether `bytes` begin with the signature of one of the page formats (JPEG, PNG, WebP, GIF,
// BMP).
bool has_page_image_signature(std::span<const std::byte> bytes);

// The entry names of `archive` that are pages, in page order.
std::vector<std::string> list_cbz_image_entries(const CbzArchive& archive);

// Image bytes fitted into a `box` x `box` square, aspect kept (smaller images enlarged), with
// the image's pixel count checked against the decoding limit before any pixel is decoded.
tessil::ErrorOr<vips::VImage> decode_page_in_box(std::span<const std::byte> bytes, uint32_t box);
// The size of `width` x `height` fitted into the box: halves rounded away from zero, at least 1.
struct BoxSize {
    uint32_t width;
    uint32_t height;
    bool operator==(const BoxSize&) const = default;
};
BoxSize fit_in_box(uint32_t width, uint32_t height, uint32_t box);

using GifFrames = std::shared_ptr<const std::vector<std::vector<std::byte>>>;

// The encoded frames of the last 4 GIFs, by "{path}|{size}|{mtime}"; the oldest insertion
// leaves first and a lookup does not refresh it. The lock is never held while decoding, and a
// poisoned lock switches the cache off.
class GifFrameCache {
  public:
    using Decode = std::function<tessil::ErrorOr<std::vector<std::vector<std::byte>>>()>;

    tessil::ErrorOr<GifFrames> frames(const std::string& key, const Decode& decode);
    // How many times a GIF was decoded for this cache.
    uint64_t decodes() const { return m_decodes.load(); }

  private:
    struct State {
        std::map<std::string, GifFrames> entries;
        std::deque<std::string> order;
    };
    tessil::PoisonMutex<State> m_state;
    std::atomic<uint64_t> m_decodes{0};
};

GifFrameCache& gif_frame_cache();

// The frames of a GIF composed on its canvas, each encoded as JPEG one after another (never all
// decoded at once), at most the first 1000.
tessil::ErrorOr<std::vector<std::vector<std::byte>>> decode_gif_frames(const std::string& path);

} // namespace pairwick
