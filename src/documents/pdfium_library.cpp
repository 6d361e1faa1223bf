/*
 * Loads PDFium at run time with dlopen and uses it through a table of function pointers to open
 * documents, draw pages and read their text. The first request for the library walks a list of
 * search places; the outcome, a working table or an error text, stays for the life of the process.
 * A caller takes the lock, opens a document under it, loads pages from that document and lets them
 * go in reverse order, because a page calls through its document's state. Pixels are drawn into a
 * buffer owned by this code, which passes from page to page through a thread-local slot.
 */
#include "documents/pdfium_library.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include <dlfcn.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <fmt/format.h>

#include "files/path_text.h"
#include "image_features/image_measures.h"
#include "platform/product.h"
#include "tessil/log.h"

namespace pairwick {

namespace fs = std::filesystem;
using tessil::Error;
using tessil::ErrorOr;

// Our own declarations of the functions used; every handle is opaque.
extern "C" {
// Handed to PDFium by address, so the order and types of the fields must match its FPDF_FILEACCESS
// structure. `context` comes back as the first argument of `get_block`, which returns nonzero when
// the block was read.
struct PdfiumFileAccess {
    unsigned long length;
    int (*get_block)(void* context, unsigned long offset, unsigned char* out, unsigned long size);
    void* context;
};
}

// The compiler cannot compare these signatures with the loaded library, so a wrong one shows only
// as a broken call at run time. A new entry point needs a field here and a PW_PDFIUM_SYMBOL line
// in load_pdfium_file; without that line the pointer stays null and nothing is reported missing.
struct PdfiumApi {
    void (*FPDF_InitLibrary)();
    unsigned long (*FPDF_GetLastError)();
    void* (*FPDF_LoadCustomDocument)(PdfiumFileAccess*, const char*);
    void* (*FPDFDOC_InitFormFillEnvironment)(void*, void*);
    int (*FPDF_GetFormType)(void*);
    void (*FPDFDOC_ExitFormFillEnvironment)(void*);
    int (*FPDF_GetPageCount)(void*);
    void* (*FPDF_LoadPage)(void*, int);
    float (*FPDF_GetPageWidthF)(void*);
    float (*FPDF_GetPageHeightF)(void*);
    void* (*FPDFBitmap_CreateEx)(int, int, int, void*, int);
    int (*FPDFBitmap_FillRect)(void*, int, int, int, int, unsigned long);
    void (*FPDF_RenderPageBitmap)(void*, void*, int, int, int, int, int, int);
    void (*FPDF_FFLDraw)(void*, void*, void*, int, int, int, int, int, int);
    int (*FPDFBitmap_GetFormat)(void*);
    int (*FPDFBitmap_GetWidth)(void*);
    int (*FPDFBitmap_GetHeight)(void*);
    int (*FPDFBitmap_GetStride)(void*);
    void* (*FPDFBitmap_GetBuffer)(void*);
    void (*FPDFBitmap_Destroy)(void*);
    void* (*FPDFText_LoadPage)(void*);
    int (*FPDFText_GetBoundedText)(void*, double, double, double, double, unsigned short*, int);
    void (*FPDFText_ClosePage)(void*);
    void (*FPDF_ClosePage)(void*);
    void (*FPDF_CloseDocument)(void*);
};

namespace {

// PDFium's BGRA format. The byte-order flag in kRenderFlags is what makes the bytes come out as R,
// G, B, A, so the two constants belong together.
constexpr int kBitmapBgra = 4;
constexpr int kRenderFlags = 0x11; // FPDF_ANNOT | FPDF_REVERSE_BYTE_ORDER: R, G, B, A
constexpr unsigned long kOpaqueWhite = 0xFFFFFFFF;
// The form-fill structure PDFium reads: version 1 with every callback null (no JavaScript, no
// XFA); larger than any version of the structure.
constexpr size_t kFormFillInfoBytes = 1024;

// `missing` is left alone once it holds a name, so after a run of lookups it names the first that
// failed. A symbol whose address is null counts as missing.
template <typename F> bool look_up(void* handle, const char* name, F& slot, std::string& missing) {
    void* symbol = ::dlsym(handle, name);
    if (!symbol) {
        if (missing.empty())
            missing = name;
        return false;
    }
    slot = reinterpret_cast<F>(symbol);
    return true;
}

// dlerror returns null when no error is pending, and a std::string must not be built from null.
std::string loader_error_text() {
    const char* text = ::dlerror();
    return text ? text : "unknown loader error";
}

// Takes the codes of FPDF_GetLastError. Values without a text of their own keep their number: 0
// gives "error 0".
std::string last_error_name(unsigned long code) {
    switch (code) {
    case 1:
        return "unknown error";
    case 2:
        return "file not found or could not be opened";
    case 3:
        return "not a PDF file or corrupted";
    case 4:
        return "password required or incorrect password";
    case 5:
        return "unsupported security scheme";
    case 6:
        return "page not found or content error";
    default:
        return fmt::format("error {}", code);
    }
}

// The error_code overload keeps a failed read of the link from throwing; the caller then falls
// back to ".".
std::optional<fs::path> executable_folder() {
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error || !exe.has_parent_path())
        return std::nullopt;
    return exe.parent_path();
}

} // namespace

PdfiumSearchScope build_pdfium_search_scope() {
#ifdef PAIRWICK_DEVELOPMENT_BUILD
    return PdfiumSearchScope::Development;
#else
    return PdfiumSearchScope::Application;
#endif
}

// Gives 5 places in the application scope; the development scope has 7, or 9 with a `cwd`. The
// ".." parts stay in the paths for the system to resolve: /opt/x/bin yields /opt/x/bin/../lib/
// followed by the program name.
std::vector<PdfiumSearchPlace> pdfium_search_places(const fs::path& exe_dir,
                                                    const std::optional<fs::path>& cwd,
                                                    PdfiumSearchScope scope) {
    std::vector<PdfiumSearchPlace> places{
        {"exe_dir", exe_dir},
        {"lib_dir", exe_dir / ".." / "lib" / kProgramName},
        {"share_models", exe_dir / ".." / "share" / kProgramName / "models"},
        {"dev_models", exe_dir / "models"},
    };
    if (scope == PdfiumSearchScope::Development) {
        places.push_back({"dev_project_models", exe_dir / ".." / ".." / "models"});
        places.push_back({"dev_workspace_models", exe_dir / ".." / ".." / ".." / "models"});
        if (cwd) {
            places.push_back({"cwd_models", *cwd / "models"});
            places.push_back({"cwd_parent_models", *cwd / ".." / "models"});
        }
    }
    // Last, so that a copy in one of the folders wins over one installed on the system.
    places.push_back({"system", std::nullopt});
    return places;
}

std::vector<PdfiumSearchPlace> default_pdfium_search_places() {
    std::error_code error;
    fs::path cwd = fs::current_path(error);
    return pdfium_search_places(executable_folder().value_or(fs::path(".")),
                                error ? std::nullopt : std::optional<fs::path>(cwd),
                                build_pdfium_search_scope());
}

LoadedPdfium::LoadedPdfium(void* handle, std::unique_ptr<PdfiumApi> api)
    : m_handle(handle), m_api(std::move(api)) {}

// The source's handle becomes null, so the library is closed once, by the object that ends up with
// it.
LoadedPdfium::LoadedPdfium(LoadedPdfium&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)), m_api(std::move(other.m_api)) {}

LoadedPdfium::~LoadedPdfium() {
    if (m_handle)
        ::dlclose(m_handle);
}

// With the handle cleared the destructor no longer calls dlclose, and the released table is not
// freed, so the returned reference stays valid until the process ends.
const PdfiumApi& LoadedPdfium::keep_loaded() && {
    m_handle = nullptr;
    return *m_api.release();
}

ErrorOr<LoadedPdfium> load_pdfium_file(const std::string& file) {
    void* handle = ::dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle)
        return Error(loader_error_text());
    auto api = std::make_unique<PdfiumApi>();
    std::string missing;
// Uses one token both as the symbol's name and as the field's, so a pointer cannot land in the
// wrong slot. The result of look_up is ignored: a failure is seen afterwards through `missing`.
#define PW_PDFIUM_SYMBOL(name) look_up(handle, #name, api->name, missing)
    PW_PDFIUM_SYMBOL(FPDF_InitLibrary);
    PW_PDFIUM_SYMBOL(FPDF_GetLastError);
    PW_PDFIUM_SYMBOL(FPDF_LoadCustomDocument);
    PW_PDFIUM_SYMBOL(FPDFDOC_InitFormFillEnvironment);
    PW_PDFIUM_SYMBOL(FPDF_GetFormType);
    PW_PDFIUM_SYMBOL(FPDFDOC_ExitFormFillEnvironment);
    PW_PDFIUM_SYMBOL(FPDF_GetPageCount);
    PW_PDFIUM_SYMBOL(FPDF_LoadPage);
    PW_PDFIUM_SYMBOL(FPDF_GetPageWidthF);
    PW_PDFIUM_SYMBOL(FPDF_GetPageHeightF);
    PW_PDFIUM_SYMBOL(FPDFBitmap_CreateEx);
    PW_PDFIUM_SYMBOL(FPDFBitmap_FillRect);
    PW_PDFIUM_SYMBOL(FPDF_RenderPageBitmap);
    PW_PDFIUM_SYMBOL(FPDF_FFLDraw);
    PW_PDFIUM_SYMBOL(FPDFBitmap_GetFormat);
    PW_PDFIUM_SYMBOL(FPDFBitmap_GetWidth);
    PW_PDFIUM_SYMBOL(FPDFBitmap_GetHeight);
    PW_PDFIUM_SYMBOL(FPDFBitmap_GetStride);
    PW_PDFIUM_SYMBOL(FPDFBitmap_GetBuffer);
    PW_PDFIUM_SYMBOL(FPDFBitmap_Destroy);
    PW_PDFIUM_SYMBOL(FPDFText_LoadPage);
    PW_PDFIUM_SYMBOL(FPDFText_GetBoundedText);
    PW_PDFIUM_SYMBOL(FPDFText_ClosePage);
    PW_PDFIUM_SYMBOL(FPDF_ClosePage);
    PW_PDFIUM_SYMBOL(FPDF_CloseDocument);
#undef PW_PDFIUM_SYMBOL
    // No LoadedPdfium owns the handle yet, so it has to be closed by hand here.
    if (!missing.empty()) {
        ::dlclose(handle);
        return Error::formatted("missing symbol {}", missing);
    }
    return LoadedPdfium(handle, std::move(api));
}

// Collects one line per failed place, so the final text explains each attempt. A bare file name
// has no slash, which makes dlopen use the system loader's search; "./libpdfium.so" is taken as a
// path instead.
ErrorOr<LoadedPdfium> bind_pdfium_library(const std::vector<PdfiumSearchPlace>& places) {
    std::string lines;
    for (const PdfiumSearchPlace& place : places) {
        std::string file = place.folder ? (*place.folder / kPdfiumFileName).string()
                                        : std::string(kPdfiumFileName);
        auto loaded = load_pdfium_file(file);
        if (!loaded.is_error())
            return loaded.release_value();
        if (!lines.empty())
            lines += '\n';
        if (place.folder)
            lines +=
                fmt::format("{} ({}): {}", place.label, lossy_utf8(file), loaded.error().text());
        else
            lines += fmt::format("{}: {}", place.label, loaded.error().text());
    }
    return Error::formatted("PDFium library not available. Searched:\n{}", lines);
}

const PdfiumHandle& pdfium_library_from(const std::vector<PdfiumSearchPlace>& places) {
    // A function-local static is initialised once even when several threads arrive together, so
    // the search and FPDF_InitLibrary run a single time, before a lock on this handle can be
    // taken. `places` of later calls is ignored. The handle is allocated and not deleted, so it
    // stays usable while other statics are destroyed at exit.
    static const PdfiumHandle* handle = [&]() -> const PdfiumHandle* {
        auto bound = bind_pdfium_library(places);
        if (bound.is_error()) {
            tessil::log_error_line(fmt::format("[pdfium] {}", bound.error().text()));
            return new PdfiumHandle(bound.error().text());
        }
        const PdfiumApi& api = bound.release_value().keep_loaded();
        api.FPDF_InitLibrary();
        return new PdfiumHandle(api);
    }();
    return *handle;
}

const PdfiumHandle& pdfium_library() {
    // The default places are worked out at each call, though they matter just for the one that
    // creates the handle.
    return pdfium_library_from(default_pdfium_search_places());
}

ErrorOr<PdfiumLock> lock_pdfium(const PdfiumHandle& handle) {
    if (!handle.available())
        return Error(handle.error_text());
    // The guard moves into the returned PdfiumLock, so PDFium stays locked until that object goes.
    // On the poisoned path it is dropped on return.
    auto guard = handle.lock().lock();
    if (guard.was_poisoned())
        return Error::formatted("PDFium mutex poisoned: {}", kPoisonedLockText);
    return PdfiumLock(*handle.api(), std::move(guard));
}

ErrorOr<PdfiumLock> lock_pdfium() {
    return lock_pdfium(pdfium_library());
}

// What an open document holds: PDFium reads the file through `access` until it is closed.
struct PdfDocument::State {
    // PDFium keeps pointers to `access`, `file` and `form_info`. They live in this heap object so
    // that moving the PdfDocument does not change their addresses.
    const PdfiumApi* api{nullptr};
    FileReader file;
    PdfiumFileAccess access{};
    void* document{nullptr};
    void* form{nullptr};
    std::array<unsigned char, kFormFillInfoBytes> form_info{};

    explicit State(FileReader reader) : file(std::move(reader)) {}
};

namespace {

// `context` is the State's `file`. A short read counts as a failure, for instance when the file
// was truncated after it was opened: PDFium must not parse a partly filled block.
int read_block(void* context, unsigned long offset, unsigned char* out, unsigned long size) {
    const FileReader& file = *static_cast<const FileReader*>(context);
    auto read = file.read_at(offset, std::span(reinterpret_cast<std::byte*>(out), size));
    return !read.is_error() && read.value() == size ? 1 : 0;
}

} // namespace

PdfDocument::PdfDocument(std::unique_ptr<State> state) : m_state(std::move(state)) {}
PdfDocument::PdfDocument(PdfDocument&& other) noexcept = default;

// The form environment refers to the document, so it goes first. PDFium may still read the file
// while closing, which works because `m_state` is destroyed after this body. A moved-from object
// has no state and does nothing.
PdfDocument::~PdfDocument() {
    if (!m_state || !m_state->document)
        return;
    if (m_state->form)
        m_state->api->FPDFDOC_ExitFormFillEnvironment(m_state->form);
    m_state->api->FPDF_CloseDocument(m_state->document);
}

// A negative or zero count becomes 0, so PdfPage::load then rejects every index.
uint64_t PdfDocument::page_count() const {
    const int count = m_state->api->FPDF_GetPageCount(m_state->document);
    return count > 0 ? static_cast<uint64_t>(count) : 0;
}

ErrorOr<PdfDocument> pdfium_load_document_from_file(const PdfiumLock& lock,
                                                    const std::string& path) {
    auto state = std::make_unique<PdfDocument::State>(TRY(FileReader::open(path)));
    // PDFium takes the length as unsigned long, which is 32 bits on some platforms; a larger size
    // would be cut off by the cast below.
    if (state->file.size() > std::numeric_limits<unsigned long>::max())
        return Error("PDF file too large");
    const PdfiumApi& api = lock.api();
    state->api = &api;
    state->access.length = static_cast<unsigned long>(state->file.size());
    state->access.get_block = read_block;
    state->access.context = &state->file;
    // The empty password also opens encrypted files that need no password to be read. The error
    // code is fetched right after a failure, before another PDFium call can replace it.
    state->document = api.FPDF_LoadCustomDocument(&state->access, "");
    if (!state->document)
        return Error::formatted("PDFium could not open the document: {}",
                                last_error_name(api.FPDF_GetLastError()));
    const int version = 1;
    // The version is the first field of PDFium's structure; the zeros after it are the null
    // callbacks.
    std::memcpy(state->form_info.data(), &version, sizeof version);
    state->form = api.FPDFDOC_InitFormFillEnvironment(state->document, state->form_info.data());
    if (state->form) {
        const int form_type = api.FPDF_GetFormType(state->document);
        // Types 1 to 3 are the ones with forms. For others, such as 0, the environment is closed
        // and `form` set to null, which makes render_pixels skip the form drawing and the
        // destructor skip a second exit.
        if (form_type < 1 || form_type > 3) {
            api.FPDFDOC_ExitFormFillEnvironment(state->form);
            state->form = nullptr;
        }
    }
    return PdfDocument(std::move(state));
}

// The index is below a count that came from an int, so the cast to int cannot overflow. The page
// keeps a pointer to `document`, which must neither be moved nor destroyed while the page lives.
ErrorOr<PdfPage> PdfPage::load(const PdfDocument& document, uint64_t index) {
    const uint64_t count = document.page_count();
    if (index >= count)
        return Error::formatted("Page index {} out of bounds ({})", index, count);
    void* page =
        document.m_state->api->FPDF_LoadPage(document.m_state->document, static_cast<int>(index));
    if (!page)
        return Error::formatted("PDFium could not load page {}", index);
    return PdfPage(document, page);
}

// The null left in the source keeps the page from being closed twice.
PdfPage::PdfPage(PdfPage&& other) noexcept
    : m_document(other.m_document), m_page(std::exchange(other.m_page, nullptr)) {}

PdfPage::~PdfPage() {
    if (m_page)
        m_document->m_state->api->FPDF_ClosePage(m_page);
}

PdfPageSize PdfPage::size() const {
    const PdfiumApi& api = *m_document->m_state->api;
    return {api.FPDF_GetPageWidthF(m_page), api.FPDF_GetPageHeightF(m_page)};
}

// Scales by the width first and falls back to the height when that would overflow the box. For 595
// x 842 points and a box of 1200, the width's scale of 2.017 gives a height of 1698, so 1200 / 842
// = 1.425 is used and the result is 848 x 1200. A side that rounds to 0, as in 10000 x 1 points
// with a box of 100, becomes 1.
ErrorOr<RenderSize> pdf_render_size(float width, float height, uint32_t box) {
    // Checked before any conversion: a NaN or infinite size would make the int casts below
    // undefined.
    if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0)
        return Error::formatted("page size {}x{} pt cannot be rendered", width, height);
    const double w = width;
    const double h = height;
    double scale = box / w;
    if (h * scale > box)
        scale = box / h;
    // Both sides are now at most `box`, so the conversions cannot overflow.
    auto side = [](double value) {
        return std::max<uint32_t>(1, static_cast<uint32_t>(std::round(value)));
    };
    return RenderSize{side(w * scale), side(h * scale)};
}

std::string pdf_size_text(PdfPageSize size) {
    auto doubled = [](float points) -> uint64_t {
        // Written as a negation so that NaN, which fails every comparison, gives 0 as well.
        if (!(points > 0))
            return 0;
        // The cap comes before the cast, which would be undefined for larger values or infinity.
        // Doubling is done in 64 bits, as twice the cap does not fit in 32. A side of 595.9 gives
        // 1190.
        const double capped = std::min<double>(points, std::numeric_limits<uint32_t>::max());
        return static_cast<uint64_t>(static_cast<uint32_t>(capped)) * 2;
    };
    return fmt::format("{}x{}", doubled(size.width), doubled(size.height));
}

struct RenderedPage::Bitmap {
    std::unique_ptr<uint8_t[]> bytes;
    // Bytes allocated, which can be more than the current page uses; the page's width and height
    // tell how many are its pixels.
    size_t capacity{0};
};

namespace {

// The bitmap this thread renders its next page into.
thread_local std::unique_ptr<RenderedPage::Bitmap> t_kept_bitmap;

// This thread's bitmap with room for `bytes`, grown when it has less: the old bytes go first, so
// both are never held at once.
std::unique_ptr<RenderedPage::Bitmap> take_bitmap(size_t bytes) {
    // Taking the bitmap empties the slot, so a second page alive on the same thread gets a buffer
    // of its own.
    std::unique_ptr<RenderedPage::Bitmap> bitmap = std::move(t_kept_bitmap);
    if (!bitmap)
        bitmap = std::make_unique<RenderedPage::Bitmap>();
    if (bitmap->capacity < bytes) {
        bitmap->bytes.reset();
        bitmap->capacity = 0;
        // Left uninitialised, and a reused buffer still holds the previous page, so the caller
        // must fill it before drawing.
        bitmap->bytes = std::make_unique_for_overwrite<uint8_t[]>(bytes);
        bitmap->capacity = bytes;
    }
    return bitmap;
}

} // namespace

RenderedPage::RenderedPage(PixelBudget::Reservation held, std::unique_ptr<Bitmap> bitmap, int width,
                           int height)
    : m_held(std::move(held)), m_bitmap(std::move(bitmap)), m_width(width), m_height(height) {}

RenderedPage::RenderedPage(RenderedPage&& other) noexcept
    : m_held(std::move(other.m_held)), m_bitmap(std::move(other.m_bitmap)), m_width(other.m_width),
      m_height(other.m_height) {}

// The bitmap goes to the thread that destroys the page, and only if its slot is empty. The limit
// is on capacity: 1200 x 1200 x 4 = 5,760,000 bytes is kept, more is freed. `m_bitmap` is declared
// after `m_held`, so a bitmap that is freed goes before its reservation does.
RenderedPage::~RenderedPage() {
    if (m_bitmap && m_bitmap->capacity <= kKeptPageBitmapPixels * 4 && !t_kept_bitmap)
        t_kept_bitmap = std::move(m_bitmap);
}

// Sized by the page and not by the buffer's capacity, since a reused buffer may be larger. Not to
// be called on a moved-from page, which has no bitmap.
std::span<const uint8_t> RenderedPage::pixels() const {
    return {m_bitmap->bytes.get(),
            static_cast<size_t>(m_width) * 4 * static_cast<size_t>(m_height)};
}

ErrorOr<vips::VImage> RenderedPage::view() const {
    try {
        return image_over_pixels(pixels().data(), pixels().size(), m_width, m_height, 4,
                                 VIPS_FORMAT_UCHAR);
    } catch (const vips::VError& error) {
        return Error(error.what());
    }
}

// Draws in a fixed order: white background, page content with annotations, then form fields on
// top. The early returns after `page` exists need no cleanup, as its destructor gives back both
// the buffer and the reservation.
ErrorOr<RenderedPage> PdfPage::render_pixels(uint32_t box, PixelBudget& budget) const {
    const PdfiumApi& api = *m_document->m_state->api;
    // This limit also bounds the arithmetic below: at 4096 a row is 16,384 bytes and the whole
    // bitmap 67,108,864, so neither the int stride nor the size can overflow.
    if (box > kMaxPdfRenderBox)
        return Error::formatted("render box {} exceeds {}", box, kMaxPdfRenderBox);
    const PdfPageSize points = size();
    const RenderSize pixels = TRY(pdf_render_size(points.width, points.height, box));
    const int width = static_cast<int>(pixels.width);
    const int height = static_cast<int>(pixels.height);
    const int stride = width * 4;
    // Reserved before the bitmap may grow to hold them.
    PixelBudget::Reservation held =
        budget.reserve(static_cast<uint64_t>(pixels.width) * pixels.height);
    RenderedPage page(std::move(held),
                      take_bitmap(static_cast<size_t>(stride) * static_cast<size_t>(height)), width,
                      height);
    uint8_t* canvas = page.m_bitmap->bytes.get();
    // Over the program's own bitmap, with rows packed as the image library reads them.
    void* bitmap = api.FPDFBitmap_CreateEx(width, height, kBitmapBgra, canvas, stride);
    if (!bitmap)
        return Error::formatted("PDFium could not create a {}x{} bitmap", width, height);
    // Needed on each render: the buffer has old or uninitialised bytes, and a page paints no
    // background of its own.
    api.FPDFBitmap_FillRect(bitmap, 0, 0, width, height, kOpaqueWhite);
    api.FPDF_RenderPageBitmap(bitmap, m_page, 0, 0, width, height, 0, kRenderFlags);
    if (void* form = m_document->m_state->form)
        api.FPDF_FFLDraw(form, bitmap, m_page, 0, 0, width, height, 0, kRenderFlags);
    // Confirms that PDFium drew into our buffer with the layout that pixels() assumes. It has to
    // be asked before the bitmap object is destroyed.
    const bool readable = api.FPDFBitmap_GetBuffer(bitmap) == canvas &&
                          api.FPDFBitmap_GetFormat(bitmap) == kBitmapBgra &&
                          api.FPDFBitmap_GetWidth(bitmap) == width &&
                          api.FPDFBitmap_GetHeight(bitmap) == height &&
                          api.FPDFBitmap_GetStride(bitmap) == stride;
    // Frees PDFium's bitmap object only: the pixels stay in ours.
    api.FPDFBitmap_Destroy(bitmap);
    if (!readable)
        return Error("PDFium gave a bitmap that cannot be read");
    return page;
}

// `page` ends with this function and its buffer may be reused at once, so the image needs pixels
// of its own; view() would leave it pointing into that buffer.
ErrorOr<vips::VImage> PdfPage::render(uint32_t box, PixelBudget& budget) const {
    const RenderedPage page = TRY(render_pixels(box, budget));
    try {
        return image_from_pixels(page.pixels().data(), page.pixels().size(), page.width(),
                                 page.height(), 4, VIPS_FORMAT_UCHAR);
    } catch (const vips::VError& error) {
        return Error(error.what());
    }
}

ErrorOr<std::string> PdfPage::text() const {
    const PdfiumApi& api = *m_document->m_state->api;
    void* text_page = api.FPDFText_LoadPage(m_page);
    if (!text_page)
        return Error("PDFium gave no text page");
    PdfPageSize points = size();
    double left = 0, right = points.width, bottom = 0, top = points.height;
    // Puts the edges in order in case a reported side is negative.
    if (right < left)
        std::swap(left, right);
    if (top < bottom)
        std::swap(top, bottom);
    // PDFium takes (left, top, right, bottom); in any other order a portrait page reads as
    // empty.
    const int count = api.FPDFText_GetBoundedText(text_page, left, top, right, bottom, nullptr, 0);
    std::u16string units;
    if (count > 0) {
        units.resize(static_cast<size_t>(count));
        const int filled =
            api.FPDFText_GetBoundedText(text_page, left, top, right, bottom,
                                        reinterpret_cast<unsigned short*>(units.data()), count);
        units.resize(static_cast<size_t>(std::clamp(filled, 0, count)));
    }
    // Closed before the first return that follows, so the conversion below needs no cleanup.
    api.FPDFText_ClosePage(text_page);
    // Terminators that PDFium counted in would otherwise end up in the text.
    while (!units.empty() && units.back() == u'\0')
        units.pop_back();
    if (units.empty())
        return std::string();

    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // Measures the UTF-8 length without writing. ICU reports a buffer overflow here for ordinary
    // text, and U_FAILURE counts that as a failure, hence the exception in the test.
    u_strToUTF8(nullptr, 0, &length, units.data(), static_cast<int32_t>(units.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return std::string(); // an unpaired surrogate: not text
    std::string utf8(static_cast<size_t>(length), '\0');
    // ICU functions return at once when the status they are given is a failure, so the overflow
    // has to be cleared first.
    status = U_ZERO_ERROR;
    u_strToUTF8(utf8.data(), length, nullptr, units.data(), static_cast<int32_t>(units.size()),
                &status);
    // An exactly filled buffer leaves no room for a terminator, which ICU reports as a warning and
    // not as a failure.
    if (U_FAILURE(status))
        return std::string();
    return utf8;
}

} // namespace pairwick
