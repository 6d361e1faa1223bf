#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vips/vips8>

#include "files/file_reader.h"
#include "image_features/pixel_budget.h"
#include "tessil/poison_mutex.h"
#include "tessil/result.h"

namespace pairwick {

inline constexpr char kPdfiumFileName[] = "libpdfium.so";
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

struct PdfiumApi;

// One place the library is looked for: `folder` joined with "libpdfium.so", or, without a
// folder, the bare name through the system loader's own search.
struct PdfiumSearchPlace {
    std::string label;
    std::optional<std::filesystem::path> folder;
};

enum class PdfiumSearchScope {
    // The application's own folders and the system loader: what a release build searches.
    Application,
    // Also the development folders, the working folder's among them.
    Development,
};

// The scope of this build: Development unless it is a release build.
PdfiumSearchScope build_pdfium_search_scope();

// The places in search order. `cwd` is used only in the development scope; without one its
// rows are left out.
std::vector<PdfiumSearchPlace> pdfium_search_places(const std::filesystem::path& exe_dir,
                                                    const std::optional<std::filesystem::path>& cwd,
                                                    PdfiumSearchScope scope);

// The places of the running process: its executable's folder ("." when unknown) and the working
// folder, in this build's scope.
std::vector<PdfiumSearchPlace> default_pdfium_search_places();

// A loaded library with every entry point the binding uses.
class LoadedPdfium {
  public:
    LoadedPdfium(LoadedPdfium&&) noexcept;
    LoadedPdfium& operator=(LoadedPdfium&&) = delete;
    ~LoadedPdfium();

    const PdfiumApi& api() const { return *m_api; }
    // Keeps the library loaded for the rest of the process.
    const PdfiumApi& keep_loaded() &&;

  private:
    friend tessil::ErrorOr<LoadedPdfium> load_pdfium_file(const std::string& file);
    LoadedPdfium(void* handle, std::unique_ptr<PdfiumApi> api);

    void* m_handle;
    std::unique_ptr<PdfiumApi> m_api;
};

// Loads one candidate file (lazy binding, local symbols) and looks up every entry point; the
// loader's text or "missing symbol {name}" on failure.
tessil::ErrorOr<LoadedPdfium> load_pdfium_file(const std::string& file);

// Tries the places in order; the first that loads ends the search. Otherwise fails with
// "PDFium library not available. Searched:\n" and one "label (path): reason" line per place
// ("system: reason" for the bare name).
tessil::ErrorOr<LoadedPdfium> bind_pdfium_library(const std::vector<PdfiumSearchPlace>& places);

// What the first PDF operation of the process left: PDFium loaded and initialised with the one
// lock that serialises every use of it, or the search's error text.
class PdfiumHandle {
  public:
    struct Unit {};

    explicit PdfiumHandle(const PdfiumApi& api) : m_api(&api) {}
    explicit PdfiumHandle(std::string error) : m_error(std::move(error)) {}

    bool available() const { return m_api != nullptr; }
    const std::string& error_text() const { return m_error; }
    const PdfiumApi* api() const { return m_api; }
    tessil::PoisonMutex<Unit>& lock() const { return m_lock; }

  private:
    const PdfiumApi* m_api{nullptr};
    std::string m_error;
    mutable tessil::PoisonMutex<Unit> m_lock;
};

// The process's handle, created at the first call from the default places. A failed search
// writes "[pdfium] {text}" to standard error once and is never repeated.
const PdfiumHandle& pdfium_library();
// The same, searching `places` if this call is the one that creates the handle.
const PdfiumHandle& pdfium_library_from(const std::vector<PdfiumSearchPlace>& places);

// The PDFium lock, held for one document operation. Documents and pages opened under it must
// be closed before it is released: declare them after the lock.
class PdfiumLock {
  public:
    const PdfiumApi& api() const { return *m_api; }

  private:
    friend tessil::ErrorOr<PdfiumLock> lock_pdfium(const PdfiumHandle& handle);
    PdfiumLock(const PdfiumApi& api, tessil::PoisonMutex<PdfiumHandle::Unit>::Guard guard)
        : m_api(&api), m_guard(std::move(guard)) {}

    const PdfiumApi* m_api;
    tessil::PoisonMutex<PdfiumHandle::Unit>::Guard m_guard;
};

// Fails with a copy of the search's text when PDFium is unavailable, and with
// "PDFium mutex poisoned: poisoned lock: another task failed inside" once a holder panicked.
tessil::ErrorOr<PdfiumLock> lock_pdfium(const PdfiumHandle& handle);
tessil::ErrorOr<PdfiumLock> lock_pdfium();

struct PdfPageSize {
    float width{0};
    float height{0};
};

class PdfDocument {
  public:
    PdfDocument(PdfDocument&&) noexcept;
    PdfDocument& operator=(PdfDocument&&) = delete;
    ~PdfDocument();

    uint64_t page_count() const;

  private:
    friend class PdfPage;
    friend tessil::ErrorOr<PdfDocument> pdfium_load_document_from_file(const PdfiumLock& lock,
                                                                       const std::string& path);
    struct State;
    explicit PdfDocument(std::unique_ptr<State> state);

    std::unique_ptr<State> m_state;
};

// Opens the file as a regular file without blocking and hands it to PDFium block by block,
// with an empty password. The form environment stays only for a document with forms.
tessil::ErrorOr<PdfDocument> pdfium_load_document_from_file(const PdfiumLock& lock,
                                                            const std::string& path);

// A rendered page's pixels, 8-bit RGBA in rows of `width() * 4` bytes, in a bitmap that the
// rendering thread keeps for its next page: pages cost no fresh memory and no page faults, and
// the image library reads them where PDFium drew them. The pixels stay held in the budget while
// the page lives.
class RenderedPage {
  public:
    RenderedPage(RenderedPage&&) noexcept;
    RenderedPage& operator=(RenderedPage&&) = delete;
    // Hands the bitmap back to the thread for its next page.
    ~RenderedPage();

    int width() const { return m_width; }
    int height() const { return m_height; }
    std::span<const uint8_t> pixels() const;
    // An image that reads the pixels in place: it must not outlive this page.
    tessil::ErrorOr<vips::VImage> view() const;

    struct Bitmap;

  private:
    friend class PdfPage;
    RenderedPage(PixelBudget::Reservation held, std::unique_ptr<Bitmap> bitmap, int width,
                 int height);

    PixelBudget::Reservation m_held;
    std::unique_ptr<Bitmap> m_bitmap;
    int m_width;
    int m_height;
};

// Bitmaps up to a full-size page (1200 x 1200 pixels) stay with their thread between pages;
// larger ones are freed once their page goes, so that an idle thread keeps at most this much.
inline constexpr uint64_t kKeptPageBitmapPixels = 1200 * 1200;

class PdfPage {
  public:
    // Fails for an index not below the page count or a page PDFium cannot load.
    static tessil::ErrorOr<PdfPage> load(const PdfDocument& document, uint64_t index);
    PdfPage(PdfPage&&) noexcept;
    PdfPage& operator=(PdfPage&&) = delete;
    ~PdfPage();

    PdfPageSize size() const;

    // The page fitted into a box of `box` x `box` pixels on opaque white, annotations and form
    // fields drawn: 8-bit RGBA. A page whose size is not finite or not positive fails, and so
    // does a box above 4096. The bitmap's pixels are held in `budget` while it exists, whatever
    // size the page declares.
    tessil::ErrorOr<vips::VImage> render(uint32_t box,
                                         PixelBudget& budget = decode_pixel_budget()) const;
    // The same pixels in the thread's reused bitmap instead of an image of their own. PDFium
    // draws straight into that bitmap and it belongs to the program, so the page may be closed
    // and the lock released before the pixels are used.
    tessil::ErrorOr<RenderedPage> render_pixels(uint32_t box,
                                                PixelBudget& budget = decode_pixel_budget()) const;

    // The text of the whole page; "" for an empty text layer. Fails when PDFium gives no text
    // page.
    tessil::ErrorOr<std::string> text() const;

  private:
    PdfPage(const PdfDocument& document, void* page) : m_document(&document), m_page(page) {}

    const PdfDocument* m_document;
    void* m_page;
};

// The largest box a page is rendered into: the pixels of one render stay below 17 million.
inline constexpr uint32_t kMaxPdfRenderBox = 4096;

// The pixel size a page of `width` x `height` points is rendered at in a square box: the longer
// side becomes `box`, halves rounded away from zero, at least 1. Fails for sizes that are not
// finite or not positive.
struct RenderSize {
    uint32_t width;
    uint32_t height;
    bool operator==(const RenderSize&) const = default;
};
tessil::ErrorOr<RenderSize> pdf_render_size(float width, float height, uint32_t box);

// "{w}x{h}" with each side in points truncated to a whole number (negative and not-a-number
// give 0, the largest 32-bit value caps it) and doubled.
std::string pdf_size_text(PdfPageSize size);

} // namespace pairwick
