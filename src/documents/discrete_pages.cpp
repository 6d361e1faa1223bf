/*
 * Counts the frames or pages of a GIF, PDF or CBZ file and renders one of them as a JPEG. The file
 * extension picks the path: a GIF is decoded whole and its encoded frames are kept in a shared
 * cache, a PDF page is rendered under the pdfium lock and encoded after it, and a CBZ page is read
 * from the archive under a byte budget and scaled into a box. Indexes start at 0, and counting and
 * rendering use the same frame limit and page order, so an index below the count names the same
 * item in both. Failures of libzip and libvips are turned into returned errors.
 */
#include "documents/discrete_pages.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include "documents/pdfium_library.h"
#include "files/file_reader.h"
#include "files/path_text.h"
#include "image_features/image_decoding.h"
#include "image_features/image_libraries.h"
#include "image_features/image_measures.h"

namespace pairwick {

using tessil::Error;
using tessil::ErrorOr;
using vips::VImage;

namespace {

// 1 MiB, the most asked of libzip at once when reading the body of an entry.
constexpr size_t kEntryReadChunk = 1 << 20;

// For failures that leave no archive to ask. The text is taken before zip_error_fini, which frees
// the string held by the error.
Error zip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    Error text(zip_error_strerror(&error));
    zip_error_fini(&error);
    return text;
}

// The string belongs to the archive, so this must run before zip_discard.
Error zip_error_text(zip_t* archive) {
    return Error(zip_strerror(archive));
}

// Both sides are 64-bit, so the product of two 32-bit image sides cannot wrap and slip under the
// limit.
ErrorOr<void> check_decode_pixels(uint64_t width, uint64_t height) {
    if (width * height > kMaxDecodePixels)
        return Error::formatted("image of {}x{} pixels exceeds the decoding limit of {} pixels",
                                width, height, kMaxDecodePixels);
    return {};
}

Error unsupported(const std::string& extension) {
    return Error::formatted("Unsupported discrete type: {}", extension);
}

// A GIF's source: the descriptor of the regular file, opened without blocking.
ErrorOr<VImage> open_gif(const FileReader& file, int frames) {
    // Has to come before the first libvips call.
    start_image_libraries();
    try {
        vips::VSource source = vips::VSource::new_from_descriptor(file.descriptor());
        // Sequential access lets libvips decode as rows are asked for, which obliges callers to
        // read from top to bottom.
        auto* options = VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL);
        // Without this option libvips loads the first frame only, which is enough for reading the
        // size and the frame count.
        if (frames > 0)
            options->set("n", frames);
        return VImage::gifload_source(source, options);
    } catch (const vips::VError& error) {
        return Error(vips_error_text(error));
    }
}

// A missing or odd page count is taken as one frame, and a long animation is cut at kMaxGifFrames.
// Counting and decoding both use this value, so they agree on the last valid index.
uint64_t gif_frame_count(const VImage& gif) {
    const int pages = vips_image_get_n_pages(gif.get_image());
    return std::min<uint64_t>(pages > 0 ? static_cast<uint64_t>(pages) : 1, kMaxGifFrames);
}

// Size and modification time are part of the key, so a rewritten file misses the cache instead of
// showing its old frames. A file a.gif of 2048 bytes changed at second 100 and nanosecond 5 gives
// "a.gif|2048|100.000000005".
std::string gif_cache_key(const std::string& path, const struct stat& st) {
    return fmt::format("{}|{}|{}.{:09}", lossy_utf8(path), static_cast<uint64_t>(st.st_size),
                       static_cast<int64_t>(st.st_mtim.tv_sec),
                       static_cast<int64_t>(st.st_mtim.tv_nsec));
}

static_assert(uint64_t{kPdfFullBox} * kPdfFullBox <= kKeptPageBitmapPixels,
              "full-size pages are rendered into the kept bitmap");

// The page's pixels; the page, the document and the lock are gone when this returns.
ErrorOr<RenderedPage> render_pdf_pixels(const std::string& path, uint64_t index, uint32_t box) {
    // The order of these locals matters: they are destroyed in reverse, so the page goes before
    // its document and both go while the lock is still held.
    PdfiumLock lock = TRY(lock_pdfium());
    PdfDocument document = TRY(pdfium_load_document_from_file(lock, path));
    const uint64_t count = document.page_count();
    if (index >= count)
        return Error::formatted("Page index {} out of bounds ({})", index, count);
    PdfPage page = TRY(PdfPage::load(document, index));
    return page.render_pixels(box);
}

ErrorOr<std::vector<std::byte>> render_pdf_item(const std::string& path, uint64_t index,
                                                RenderBox box) {
    // Encoded outside the lock: the other workers' pages render meanwhile.
    const RenderedPage page = TRY(render_pdf_pixels(
        path, index, box == RenderBox::Thumbnail ? kPdfThumbnailBox : kPdfFullBox));
    return encode_jpeg(TRY(page.view()));
}

ErrorOr<std::vector<std::byte>> render_cbz_item(const std::string& path, uint64_t index,
                                                RenderBox box) {
    CbzArchive archive = TRY(CbzArchive::open(path));
    if (index >= archive.pages().size())
        return Error::formatted("Page index {} out of bounds ({})", index, archive.pages().size());
    // Holds the entry's bytes and their share of the budget until the JPEG has been encoded.
    CbzPageBytes page = TRY(archive.read_page(static_cast<size_t>(index)));
    VImage image = TRY(decode_page_in_box(page.bytes, box == RenderBox::Thumbnail ? kCbzThumbnailBox
                                                                                  : kCbzFullBox));
    return encode_jpeg(image);
}

ErrorOr<std::vector<std::byte>> render_gif_item(const std::string& path, uint64_t index) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return tessil::last_os_error();
    // The key is made before decoding. If the file is replaced in between, the new frames land
    // under the old key, and the next call, seeing the new size or time, decodes again.
    GifFrames frames = TRY(
        gif_frame_cache().frames(gif_cache_key(path, st), [&] { return decode_gif_frames(path); }));
    if (index >= frames->size())
        return Error::formatted("Frame index {} out of bounds ({})", index, frames->size());
    return (*frames)[static_cast<size_t>(index)];
}

} // namespace

// The lower-cased extension is handed back for the error message of unsupported types; a path
// without one gives an empty string and Unsupported.
DiscreteKind discrete_kind_of(std::string_view path, std::string* extension) {
    std::string lower = lower_extension_of(path).value_or("");
    DiscreteKind kind = lower == "gif"   ? DiscreteKind::Gif
                        : lower == "pdf" ? DiscreteKind::Pdf
                        : lower == "cbz" ? DiscreteKind::Cbz
                                         : DiscreteKind::Unsupported;
    if (extension)
        *extension = std::move(lower);
    return kind;
}

bool is_cbz_image_entry(std::string_view name) {
    if (!is_valid_utf8(name))
        return false;
    const std::string lower = to_lower_full(name);
    // Matches anywhere in the path, so the metadata folder that macOS adds is skipped at any
    // depth.
    if (lower.find("__macosx") != std::string::npos)
        return false;
    const size_t slash = lower.rfind('/');
    const std::string_view last = slash == std::string::npos
                                      ? std::string_view(lower)
                                      : std::string_view(lower).substr(slash + 1);
    // Only the last path component is tested: "a/._01.jpg" is dropped, while ".scans/01.jpg"
    // stays.
    if (!last.empty() && last.front() == '.')
        return false;
    for (std::string_view extension : {".jpg", ".jpeg", ".png", ".webp", ".gif", ".bmp"}) {
        if (lower.size() >= extension.size() &&
            std::string_view(lower).substr(lower.size() - extension.size()) == extension)
            return true;
    }
    return false;
}

// Lists the image entries once and fixes the page order for the life of the object. The pages and
// indices lists run in parallel: page n is the n-th name in sorted order, and its index is where
// libzip finds it.
ErrorOr<CbzArchive> CbzArchive::open(const std::string& path) {
    FileReader file = TRY(FileReader::open(path));
    // libzip takes the duplicate over once the archive opens.
    const int fd = ::fcntl(file.descriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return tessil::last_os_error();
    int code = 0;
    zip_t* archive = zip_fdopen(fd, ZIP_RDONLY, &code);
    // Ownership of the duplicate has not passed to libzip on failure, so it is closed here.
    if (!archive) {
        ::close(fd);
        return zip_error_text(code);
    }
    struct Entry {
        std::string name;
        uint64_t index;
    };
    std::vector<Entry> entries;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    // Checked before the names are gathered, so a huge member list costs no further memory. A
    // negative count skips this test and the loop.
    if (count > 0 && static_cast<uint64_t>(count) > kMaxCbzMembers) {
        zip_discard(archive);
        return Error::formatted("CBZ archive has too many members ({})", count);
    }
    for (zip_int64_t i = 0; i < count; ++i) {
        // The default encoding rule: UTF-8 when the name is valid UTF-8, else code page 437.
        const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (name && is_cbz_image_entry(name))
            entries.push_back({name, static_cast<uint64_t>(i)});
    }
    // Names compare byte by byte, not as numbers: "10.jpg" comes before "2.jpg", and "B.jpg"
    // before "a.jpg". Entries with equal names keep their archive order, so page numbers stay the
    // same from one opening to the next.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.name < b.name; });
    std::vector<std::string> pages;
    std::vector<uint64_t> indices;
    for (Entry& entry : entries) {
        pages.push_back(std::move(entry.name));
        indices.push_back(entry.index);
    }
    return CbzArchive(archive, std::move(pages), std::move(indices));
}

// The emptied source holds a null archive, which its destructor skips, so the archive is discarded
// once.
CbzArchive::CbzArchive(CbzArchive&& other) noexcept
    : m_archive(std::exchange(other.m_archive, nullptr)), m_pages(std::move(other.m_pages)),
      m_indices(std::move(other.m_indices)) {}

CbzArchive::~CbzArchive() {
    if (m_archive)
        zip_discard(static_cast<zip_t*>(m_archive));
}

// Reads one entry in full and insists that its content is exactly as long as declared. The cheap
// tests come first: the declared size against the limit, then the signature in the first bytes,
// and only then the budget and the buffer. The page number must be below the number of pages,
// since at() throws otherwise.
ErrorOr<CbzPageBytes> CbzArchive::read_page(size_t page) const {
    auto* archive = static_cast<zip_t*>(m_archive);
    const zip_uint64_t index = m_indices.at(page);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
        return zip_error_text(archive);
    if (st.size > kMaxCbzEntryBytes)
        return Error::formatted("CBZ entry too large ({} bytes)", st.size);
    const size_t declared = static_cast<size_t>(st.size);
    zip_file_t* entry = zip_fopen_index(archive, index, 0);
    if (!entry)
        return zip_error_text(archive);
    // Closes the entry on each of the returns below, including those made by TRY.
    struct Closer {
        zip_file_t* entry;
        ~Closer() { zip_fclose(entry); }
    } closer{entry};
    // Repeats the read until the size is reached or the data ends, because libzip may deliver less
    // than was asked. A result below the size therefore means the end of the entry.
    auto read = [&](std::byte* into, size_t size) -> ErrorOr<size_t> {
        size_t total = 0;
        while (total < size) {
            const zip_int64_t got = zip_fread(entry, into + total, size - total);
            if (got < 0)
                return Error(zip_file_strerror(entry));
            if (got == 0)
                break;
            total += static_cast<size_t>(got);
        }
        return total;
    };

    // The first bytes decide whether the entry is worth its memory: a bomb of zeros or an
    // archive named as a page fails here, before anything is reserved.
    std::array<std::byte, 16> head{};
    // One byte more than declared is asked for when the entry is tiny: with 10 declared, 11 are
    // requested, and getting all 11 proves the entry too long.
    const size_t head_size = TRY(read(head.data(), std::min(head.size(), declared + 1)));
    if (head_size > declared)
        return Error::formatted("CBZ entry longer than the {} bytes it declares", declared);
    if (!has_page_image_signature(std::span(head.data(), head_size)))
        return Error("CBZ entry is not an image");

    // The declared size is what the reader holds: content beyond it fails as soon as it shows.
    PixelBudget::Reservation held = cbz_entry_byte_budget().reserve(declared);
    std::vector<std::byte> bytes(declared);
    // The bytes already read for the signature cannot be read again from the entry, so they are
    // copied to the front.
    std::copy(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(head_size), bytes.begin());
    size_t total = head_size;
    // For 2621440 declared bytes, the 16 of the head are followed by reads of 1048576, 1048576 and
    // 524272.
    while (total < declared) {
        const size_t got =
            TRY(read(bytes.data() + total, std::min(kEntryReadChunk, declared - total)));
        if (got == 0)
            break;
        total += got;
    }
    if (total < declared)
        return Error::formatted("CBZ entry shorter than the {} bytes it declares", declared);
    // The loop stops at the declared size, so a single further byte is what reveals surplus
    // content.
    std::byte extra{};
    if (TRY(read(&extra, 1)) != 0)
        return Error::formatted("CBZ entry longer than the {} bytes it declares", declared);
    return CbzPageBytes{std::move(bytes), std::move(held)};
}

// One budget for the whole process, shared by all threads that read CBZ pages; the language makes
// its first creation thread-safe.
PixelBudget& cbz_entry_byte_budget() {
    static PixelBudget budget(kCbzEntryByteBudget);
    return budget;
}

// Accepts JPEG, PNG, GIF, BMP and WebP by content, without comparing it with the entry's
// extension. WebP needs the most bytes, 12: "RIFF", four bytes of length that are skipped, then
// "WEBP". Shorter input simply fails to match.
bool has_page_image_signature(std::span<const std::byte> bytes) {
    auto starts = [&](std::string_view signature, size_t at = 0) {
        if (bytes.size() < at + signature.size())
            return false;
        return std::memcmp(bytes.data() + at, signature.data(), signature.size()) == 0;
    };
    return starts("\xff\xd8\xff") || starts("\x89PNG\r\n\x1a\n") || starts("GIF87a") ||
           starts("GIF89a") || starts("BM") || (starts("RIFF") && starts("WEBP", 8));
}

std::vector<std::string> list_cbz_image_entries(const CbzArchive& archive) {
    return archive.pages();
}

// The smaller of the two ratios keeps the whole image inside the box, and a small image is
// enlarged to fill it. For 3000x2000 in a box of 1000 the ratios are 0.333 and 0.5, giving
// 1000x667. A side that rounds to 0 becomes 1: 10000x5 in a box of 100 gives 100x1. Zero sides
// count as 1 in the division.
BoxSize fit_in_box(uint32_t width, uint32_t height, uint32_t box) {
    const double factor = std::min(static_cast<double>(box) / std::max<uint32_t>(width, 1),
                                   static_cast<double>(box) / std::max<uint32_t>(height, 1));
    auto side = [&](uint32_t value) {
        return std::max<uint32_t>(1, static_cast<uint32_t>(std::round(value * factor)));
    };
    return BoxSize{side(width), side(height)};
}

ErrorOr<VImage> decode_page_in_box(std::span<const std::byte> bytes, uint32_t box) {
    start_image_libraries();
    if (bytes.empty())
        return Error("empty image data");
    try {
        // Opening reads the header and leaves the pixels for later, so an oversized image is
        // refused before it is decoded.
        VImage header =
            VImage::new_from_buffer(bytes.data(), bytes.size(), "",
                                    VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        const uint32_t width = static_cast<uint32_t>(header.width());
        const uint32_t height = static_cast<uint32_t>(header.height());
        TRY(check_decode_pixels(width, height));
        const BoxSize target = fit_in_box(width, height, box);
        // Shrink-on-load where the format has it, then box averaging: a fast thumbnail.
        VipsBlob* blob = vips_blob_new(nullptr, bytes.data(), bytes.size());
        VImage image = VImage::thumbnail_buffer(blob, static_cast<int>(box),
                                                VImage::option()
                                                    ->set("height", static_cast<int>(box))
                                                    ->set("no_rotate", true)
                                                    ->set("import_profile", "srgb"));
        vips_area_unref(VIPS_AREA(blob));
        // The thumbnail's own rounding may miss the computed size by a pixel, so the result is
        // brought to exactly the target. That target comes from the unrotated header, which is why
        // rotation is turned off above.
        image = resize_exact(image, static_cast<int>(target.width), static_cast<int>(target.height),
                             VIPS_KERNEL_LINEAR);
        // libvips works lazily, so the pixels are computed here, while the caller's bytes are
        // still alive and a decoding error can still be caught.
        return image.copy_memory();
    } catch (const vips::VError& error) {
        return Error(vips_error_text(error));
    }
}

// Returns the frames kept for the key, or runs decode and keeps its result. The lock is released
// while decoding, so hits on other files need not wait; two callers that miss the same key
// together each decode it. A failed decode is not stored, so the next call tries again. If the
// state is poisoned, the cache is neither read nor written and each call decodes.
ErrorOr<GifFrames> GifFrameCache::frames(const std::string& key, const Decode& decode) {
    {
        auto state = m_state.lock();
        if (!state.was_poisoned()) {
            if (auto it = state->entries.find(key); it != state->entries.end())
                return it->second;
        }
    }
    m_decodes.fetch_add(1);
    // Shared and constant, so a caller can go on reading frames whose entry has since left the
    // cache.
    auto decoded = std::make_shared<const std::vector<std::vector<std::byte>>>(TRY(decode()));
    auto state = m_state.lock();
    if (!state.was_poisoned()) {
        state->entries[key] = decoded;
        if (state->entries.size() > kGifCacheEntries && !state->order.empty()) {
            state->entries.erase(state->order.front());
            state->order.pop_front();
        }
        state->order.push_back(key);
    }
    return GifFrames(decoded);
}

GifFrameCache& gif_frame_cache() {
    // Allocated once and not destroyed, so a thread still rendering while the process exits does
    // not meet a dead cache.
    static GifFrameCache* cache = new GifFrameCache;
    return *cache;
}

ErrorOr<std::vector<std::vector<std::byte>>> decode_gif_frames(const std::string& path) {
    FileReader file = TRY(FileReader::open(path));
    VImage header = TRY(open_gif(file, 0));
    const uint64_t count = gif_frame_count(header);
    // The limit applies to one frame, not to the whole animation, because frames are decoded and
    // encoded one after another.
    TRY(check_decode_pixels(static_cast<uint64_t>(header.width()),
                            static_cast<uint64_t>(vips_image_get_page_height(header.get_image()))));
    // Opened again with the frame count: libvips stacks the frames into one tall image. Ten frames
    // of 200x100 make a strip of 200x1000, where frame 3 starts at row 300.
    VImage strip = TRY(open_gif(file, static_cast<int>(count)));
    const int width = strip.width();
    const int frame_height = vips_image_get_page_height(strip.get_image());
    std::vector<std::vector<std::byte>> frames;
    frames.reserve(static_cast<size_t>(count));
    // Pixels are decoded only as the frames are encoded, so damaged data deep in the file shows up
    // here and fails the whole call.
    try {
        // Top to bottom through the sequential strip: one frame's pixels at a time.
        for (uint64_t i = 0; i < count; ++i) {
            VImage frame =
                strip.extract_area(0, static_cast<int>(i) * frame_height, width, frame_height);
            frames.push_back(TRY(encode_jpeg(frame)));
        }
    } catch (const vips::VError& error) {
        return Error(vips_error_text(error));
    }
    return frames;
}

// Tells how many items render_discrete_item can be asked for. A GIF needs only its header, a PDF
// is opened under the pdfium lock, and a CBZ has its entry names filtered but no page read.
ErrorOr<uint64_t> discrete_item_count(const std::string& path) {
    std::string extension;
    switch (discrete_kind_of(path, &extension)) {
    case DiscreteKind::Gif: {
        FileReader file = TRY(FileReader::open(path));
        VImage gif = TRY(open_gif(file, 0));
        return gif_frame_count(gif);
    }
    case DiscreteKind::Pdf: {
        PdfiumLock lock = TRY(lock_pdfium());
        PdfDocument document = TRY(pdfium_load_document_from_file(lock, path));
        return document.page_count();
    }
    case DiscreteKind::Cbz: {
        CbzArchive archive = TRY(CbzArchive::open(path));
        // An archive without images is an error here, not a count of 0; rendering from one fails
        // with an index out of bounds.
        if (archive.pages().empty())
            return Error("No image entries in CBZ archive");
        return static_cast<uint64_t>(archive.pages().size());
    }
    case DiscreteKind::Unsupported:
        break;
    }
    return unsupported(extension);
}

ErrorOr<std::vector<std::byte>> render_discrete_item(const std::string& path, uint64_t index,
                                                     RenderBox box) {
    std::string extension;
    switch (discrete_kind_of(path, &extension)) {
    case DiscreteKind::Gif:
        // The box is not passed on: cached GIF frames have a single size, which serves thumbnails
        // and full views alike.
        return render_gif_item(path, index);
    case DiscreteKind::Pdf:
        return render_pdf_item(path, index, box);
    case DiscreteKind::Cbz:
        return render_cbz_item(path, index, box);
    case DiscreteKind::Unsupported:
        break;
    }
    return unsupported(extension);
}

} // namespace pairwick
