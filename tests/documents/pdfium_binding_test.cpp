/*
 * Checks the layer over the PDFium library: where it is searched for, how its one process-wide
 * handle and lock behave, and how pages are opened, rendered and read. Work on a page follows a
 * fixed order, lock, then document, then page, and lets go in reverse. The first search and a
 * poisoned lock last for the whole process, so those scenarios run in fresh copies of this
 * executable. An environment variable selects the scenario, a static initialiser runs it before
 * the test runner starts, and the parent compares its output or exit code.
 */
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips8>

#include "documents/discrete_pages.h"
#include "documents/pdfium_library.h"
#include "support/child_process.h"
#include "support/pdf_writer.h"
#include "support/temp_folder.h"
#include "tessil/panic.h"

namespace pairwick {
namespace {

namespace fs = std::filesystem;
using testing::PdfPageSpec;
using testing::PdfSpec;

std::vector<std::string> labels_of(const std::vector<PdfiumSearchPlace>& places) {
    std::vector<std::string> labels;
    for (const auto& place : places)
        labels.push_back(place.label);
    return labels;
}

TEST(PdfiumSearch, release_builds_search_only_the_application_folders) {
    auto places = pdfium_search_places("/opt/app/bin", fs::path("/home/u/work"),
                                       PdfiumSearchScope::Application);
    // The order matters as much as the names, since the search stops at the first place with a
    // usable library.
    EXPECT_EQ(labels_of(places), (std::vector<std::string>{"exe_dir", "lib_dir", "share_models",
                                                           "dev_models", "system"}));
    for (const auto& place : places) {
        if (place.folder) {
            // The comparison is on the text of the path, which is not normalised, so a folder
            // reached through .. still begins with the executable's folder.
            EXPECT_TRUE(place.folder->string().starts_with("/opt/app/bin")) << *place.folder;
        }
    }
    EXPECT_EQ(*places[1].folder, fs::path("/opt/app/bin/../lib/pairwick"));
    EXPECT_FALSE(places.back().folder);
}

TEST(PdfiumSearch, development_builds_add_their_folders_and_the_working_folder) {
    auto places = pdfium_search_places("/src/build/bin", fs::path("/home/u/work"),
                                       PdfiumSearchScope::Development);
    EXPECT_EQ(labels_of(places),
              (std::vector<std::string>{"exe_dir", "lib_dir", "share_models", "dev_models",
                                        "dev_project_models", "dev_workspace_models", "cwd_models",
                                        "cwd_parent_models", "system"}));
    // Index 6 is cwd_models, the first of the two places derived from the working folder.
    EXPECT_EQ(*places[6].folder, fs::path("/home/u/work/models"));
    // Without a working folder its rows are left out, not tried.
    auto without_cwd =
        pdfium_search_places("/src/build/bin", std::nullopt, PdfiumSearchScope::Development);
    // Two fewer: cwd_models and cwd_parent_models.
    EXPECT_EQ(without_cwd.size(), places.size() - 2);
}

TEST(PdfiumSearch, this_build_searches_the_working_folder_only_outside_release) {
    bool cwd_rows = false;
    // The labels of both working-folder places begin with cwd, so one prefix finds either.
    for (const auto& place : default_pdfium_search_places())
        cwd_rows = cwd_rows || place.label.starts_with("cwd");
#ifdef PAIRWICK_DEVELOPMENT_BUILD
    EXPECT_EQ(build_pdfium_search_scope(), PdfiumSearchScope::Development);
    EXPECT_TRUE(cwd_rows);
#else
    EXPECT_EQ(build_pdfium_search_scope(), PdfiumSearchScope::Application);
    EXPECT_FALSE(cwd_rows);
#endif
}

TEST(PdfiumSearch, failed_places_are_listed_and_the_first_library_ends_the_search) {
    testing::TempFolder tmp;
    fs::create_directories(tmp / "garbage");
    testing::write_file(tmp / "garbage" / kPdfiumFileName, "not a shared library at all");
    // Three different ways to fail: a file that is no library, a library that lacks a needed
    // function, and a folder that does not exist.
    const std::vector<PdfiumSearchPlace> failing{
        {"garbage", tmp / "garbage"},
        {"stub", fs::path(PAIRWICK_PDFIUM_STUB_DIR)},
        {"absent", tmp / "absent"},
    };
    auto failed = bind_pdfium_library(failing);
    ASSERT_TRUE(failed.is_error());
    const std::string& text = failed.error().text();
    const std::string header = "PDFium library not available. Searched:\n";
    // Must stop the test if it fails, because the splitting below starts at the header's length.
    ASSERT_TRUE(text.starts_with(header)) << text;
    std::vector<std::string> lines;
    size_t at = header.size();
    // The condition includes the position just past the end, so a trailing newline would add an
    // empty fourth line and fail the count below.
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 3u) << text;
    // Only the beginning is compared, as the rest of the line is the system loader's own wording.
    EXPECT_TRUE(
        lines[0].starts_with("garbage (" + (tmp / "garbage" / kPdfiumFileName).string() + "): "))
        << lines[0];
    // Compared in full: this file did load, so the message is made by the program and names the
    // missing function.
    EXPECT_EQ(lines[1], "stub (" + std::string(PAIRWICK_PDFIUM_STUB_DIR) +
                            "/libpdfium.so): missing symbol FPDFDOC_InitFormFillEnvironment");
    EXPECT_TRUE(lines[2].starts_with("absent (")) << lines[2];
    EXPECT_NE(lines[2].find("No such file"), std::string::npos) << lines[2];

    // A place that fails must not end the search; the library behind it is still found.
    auto found = bind_pdfium_library(
        {failing[0], {"real", fs::path(PAIRWICK_PDFIUM_DIR)}, {"system", std::nullopt}});
    EXPECT_FALSE(found.is_error()) << found.error().text();
}

// Scenarios that need a process whose first PDF operation is still to come.
int failed_search_child(const std::string& folder) {
    const std::vector<PdfiumSearchPlace> places{{"absent", fs::path(folder) / "absent"}};
    auto one = lock_pdfium(pdfium_library_from(places));
    // A later call with other places keeps the first result.
    auto two = lock_pdfium(pdfium_library_from({{"real", fs::path(PAIRWICK_PDFIUM_DIR)}}));
    // Without an argument the call uses the handle that the first search settled for the process.
    auto three = lock_pdfium();
    if (!one.is_error() || !two.is_error() || !three.is_error())
        return 3;
    if (one.error().text() != two.error().text() || two.error().text() != three.error().text())
        return 4;
    // The text goes to the parent, which compares it with what was logged. Exit codes 3 and 4 tell
    // an unexpected success from differing texts.
    std::printf("%s", one.error().text().c_str());
    return 0;
}

int poisoned_lock_child() {
    const PdfiumHandle& handle = pdfium_library_from({{"real", fs::path(PAIRWICK_PDFIUM_DIR)}});
    // Shows that the lock works before the panic. The lock taken here is a temporary and is
    // released at the end of the condition, so the next one can be taken.
    if (lock_pdfium(handle).is_error())
        return 3;
    try {
        // The panic unwinds through this scope while the lock is held, and that is what poisons
        // it.
        auto lock = lock_pdfium(handle);
        tessil::panic("worker failed while holding PDFium");
    } catch (const tessil::PanicException&) {
    }
    // Asked twice, because reporting the poisoning must not clear it.
    auto again = lock_pdfium(handle);
    auto later = lock_pdfium(handle);
    if (!again.is_error() || !later.is_error())
        return 4;
    std::printf("%s|%s", again.error().text().c_str(), later.error().text().c_str());
    return 0;
}

// Renders of a page that the drawing stub draws, through the page command's path: each JPEG's
// size and where it is dark, then what the stub was handed ("{count} bitmaps, {distinct}
// buffers, {null} null, {packed} packed").
int drawing_stub_child(const std::string& pdf) {
    const fs::path stub = fs::path(PAIRWICK_PDFIUM_DRAWING_STUB_DIR) / kPdfiumFileName;
    // The stub has to be chosen before the first render, since the first search decides which
    // library the whole process uses.
    if (!pdfium_library_from({{"stub", stub.parent_path()}}).available())
        return 3;
    // Three pages in each of two sizes, so that a bitmap kept between renders has to serve both a
    // change of page and a change of size.
    const std::pair<uint64_t, RenderBox> renders[] = {
        {0, RenderBox::FullSize},  {1, RenderBox::FullSize},  {2, RenderBox::FullSize},
        {0, RenderBox::Thumbnail}, {1, RenderBox::Thumbnail}, {2, RenderBox::Thumbnail}};
    std::vector<int> widths;
    for (auto [index, box] : renders) {
        auto jpeg = render_discrete_item(pdf, index, box);
        if (jpeg.is_error())
            return 4;
        vips::VImage image =
            vips::VImage::new_from_buffer(jpeg.value().data(), jpeg.value().size(), "");
        // Judges by the first band alone and only against the midpoint, since JPEG compression
        // shifts exact values.
        auto dark = [&](int x, int y) { return image.getpoint(x, y)[0] < 128 ? "dark" : "light"; };
        std::printf("%dx%d %s %s\n", image.width(), image.height(), dark(2, 2),
                    dark(image.width() / 2, image.height() / 2));
        widths.push_back(image.width());
    }
    // RTLD_NOLOAD returns the library only if it is already loaded. That proves the renders went
    // through the stub and reaches the very instance that kept the records.
    void* library = ::dlopen(stub.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!library)
        return 5;
    using Recorded = int (*)(void***, int**);
    auto recorded = reinterpret_cast<Recorded>(::dlsym(library, "stub_recorded_bitmaps"));
    void** buffers = nullptr;
    int* strides = nullptr;
    const int count = recorded(&buffers, &strides);
    // A set, so its size is the number of different buffers, however often each was handed over.
    std::set<void*> distinct;
    int null = 0, packed = 0;
    for (int i = 0; i < count; ++i) {
        distinct.insert(buffers[i]);
        null += buffers[i] == nullptr;
        // Packed means that rows follow each other without padding at four bytes a pixel: a width
        // of 927 needs a stride of 3708. The index check keeps extra recorded bitmaps from reading
        // past the widths.
        packed += i < static_cast<int>(widths.size()) && strides[i] == widths[i] * 4;
    }
    std::printf("%d bitmaps, %zu buffers, %d null, %d packed\n", count, distinct.size(), null,
                packed);
    return 0;
}

[[maybe_unused]] const bool kChildRan = [] {
    // The first variable found decides the scenario; with none set, the initialiser returns and
    // the tests run normally.
    int status = -1;
    if (const char* folder = std::getenv("PW_PDFIUM_FAILED_SEARCH"))
        status = failed_search_child(folder);
    else if (std::getenv("PW_PDFIUM_POISON"))
        status = poisoned_lock_child();
    else if (const char* pdf = std::getenv("PW_PDFIUM_DRAWING"))
        status = drawing_stub_child(pdf);
    else
        return false;
    // _exit does not flush the standard streams, so without this the text printed for the parent
    // could be lost.
    std::fflush(stdout);
    _exit(status);
}();

// Runs one scenario in a fresh copy of this executable: its standard output and error.
std::pair<std::string, std::string> run_scenario(const std::string& env,
                                                 const testing::TempFolder& tmp) {
    const std::string out = tmp.file("stdout.txt"), err = tmp.file("stderr.txt");
    int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Only standard output is handed to the spawn call, so the parent points its own standard
    // error at the file, lets the child inherit it, and restores it straight afterwards from this
    // duplicate.
    int saved_err = ::dup(2);
    int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err_fd, 2);
    pid_t child = testing::spawn_self({env}, out_fd);
    ::dup2(saved_err, 2);
    ::close(saved_err);
    ::close(err_fd);
    ::close(out_fd);
    int status = -1;
    EXPECT_GT(child, 0);
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Read only after the child has ended, when both files are complete.
    return {testing::read_file(out), testing::read_file(err)};
}

TEST(PdfiumHandle, a_failed_search_is_logged_once_and_never_repeated) {
    testing::TempFolder tmp;
    auto [text, log] = run_scenario("PW_PDFIUM_FAILED_SEARCH=" + tmp.path().string(), tmp);
    EXPECT_TRUE(text.starts_with("PDFium library not available. Searched:\nabsent (")) << text;
    // An exact match, so the three attempts in the child left a single log entry and nothing else
    // on standard error.
    EXPECT_EQ(log, "[pdfium] " + text + "\n");
}

TEST(PdfiumHandle, a_panic_under_the_lock_poisons_it_for_good) {
    testing::TempFolder tmp;
    // Only the presence of the variable is tested; its value has no meaning.
    auto [text, log] = run_scenario("PW_PDFIUM_POISON=1", tmp);
    const std::string poisoned = "PDFium mutex poisoned: poisoned lock: another task failed inside";
    EXPECT_EQ(text, poisoned + "|" + poisoned);
}

// A page of a PDF file with the lock and the document it was opened under, closed page first.
struct OpenedPage {
    // Members are destroyed in the reverse of their declaration, so this order closes the page,
    // then the document, then gives up the lock. Reordering them would close PDFium objects
    // without the lock.
    std::optional<PdfiumLock> lock;
    std::optional<PdfDocument> document;
    std::optional<PdfPage> page;
};

tessil::ErrorOr<std::unique_ptr<OpenedPage>> open_page(const std::string& path, uint64_t index) {
    // On the heap: the page points at its document, which must not move.
    auto opened = std::make_unique<OpenedPage>();
    // Each TRY returns its error at once, and whatever was already opened is released as the
    // struct goes. On success the lock stays held for as long as the caller keeps the result.
    opened->lock.emplace(TRY(lock_pdfium()));
    opened->document.emplace(TRY(pdfium_load_document_from_file(*opened->lock, path)));
    opened->page.emplace(TRY(PdfPage::load(*opened->document, index)));
    return opened;
}

TEST(PdfRender, every_page_is_drawn_into_one_packed_bitmap_of_the_threads_own) {
    testing::TempFolder tmp;
    // The stub reads nothing of the file: it only has to open.
    testing::write_file(tmp / "drawn.pdf", "%PDF-1.4\n");
    auto [text, log] = run_scenario("PW_PDFIUM_DRAWING=" + tmp.file("drawn.pdf"), tmp);
    // One buffer for six renders, although the thumbnails are far smaller than the full-size
    // pages: the bitmap is kept and reused, not made for each render.
    EXPECT_EQ(text, "927x1200 light dark\n927x1200 light dark\n927x1200 light dark\n"
                    "297x384 light dark\n297x384 light dark\n297x384 light dark\n"
                    "6 bitmaps, 1 buffers, 0 null, 6 packed\n")
        << log;
}

// A page size in points, the box in pixels that its longer side must fill, and the pixel size
// expected from that.
struct RenderCase {
    float width, height;
    uint32_t box;
    uint32_t pixel_width, pixel_height;
};

TEST(PdfRender, pages_fill_the_box_on_white_with_forms_drawn) {
    testing::TempFolder tmp;
    // The longer side becomes the box and the other keeps the ratio: 612 x 384 / 792 is 296.7,
    // rounded to 297. The last page is enlarged, from 100 x 50 to 1200 x 600.
    const RenderCase cases[] = {
        {612, 792, 384, 297, 384},
        {792, 612, 384, 384, 297},
        {100, 50, 1200, 1200, 600},
    };
    for (const RenderCase& c : cases) {
        PdfSpec spec;
        spec.pages.push_back(PdfPageSpec{c.width, c.height, {}, {}});
        spec.form_field = true;
        // The field covers the middle half of the page in both directions, so the centre pixel
        // lies inside it and the corner well outside.
        spec.form_box = {c.width / 4, c.height / 4, c.width / 2, c.height / 2};
        const std::string path = tmp.file("page.pdf");
        testing::write_pdf(path, spec);

        auto opened = open_page(path, 0);
        // The error text is built only when the check fails, so error() is never asked of a
        // successful result.
        ASSERT_FALSE(opened.is_error()) << opened.error().text();
        auto image = opened.value()->page->render(c.box);
        ASSERT_FALSE(image.is_error()) << image.error().text();
        vips::VImage pixels = image.value();
        EXPECT_EQ(pixels.width(), static_cast<int>(c.pixel_width)) << c.width;
        EXPECT_EQ(pixels.height(), static_cast<int>(c.pixel_height)) << c.width;
        EXPECT_EQ(pixels.bands(), 4);
        // White and opaque at the corner, the field's black appearance in the middle.
        EXPECT_EQ(pixels.getpoint(1, 1), (std::vector<double>{255, 255, 255, 255}));
        EXPECT_EQ(pixels.getpoint(pixels.width() / 2, pixels.height() / 2),
                  (std::vector<double>{0, 0, 0, 255}));
    }
}

TEST(PdfRender, a_20000_pt_page_renders_in_its_box_with_its_pixels_in_the_budget) {
    testing::TempFolder tmp;
    PdfSpec spec;
    spec.pages.push_back(PdfPageSpec{20000, 20000, {}, {{0, 0, 10000, 10000}}});
    const std::string path = tmp.file("huge.pdf");
    testing::write_pdf(path, spec);
    auto opened = open_page(path, 0);
    ASSERT_FALSE(opened.is_error()) << opened.error().text();
    const PdfPage& page = *opened.value()->page;
    for (uint32_t box : {384u, 1200u, kMaxPdfRenderBox}) {
        // Far larger than any render here, so nothing is refused and only the accounting is
        // tested. A new budget for each box keeps the high-water mark from carrying over.
        PixelBudget budget(uint64_t{1} << 40);
        auto image = page.render(box, budget);
        ASSERT_FALSE(image.is_error()) << image.error().text();
        EXPECT_EQ(image.value().width(), static_cast<int>(box));
        EXPECT_EQ(image.value().height(), static_cast<int>(box));
        // The cost follows the box and not the page: 384 x 384 is 147456 pixels, however many
        // points the page measures.
        EXPECT_EQ(budget.high_water(), uint64_t{box} * box);
        EXPECT_EQ(budget.in_use(), 0u);
    }
    PixelBudget budget(uint64_t{1} << 40);
    auto refused = page.render(kMaxPdfRenderBox + 1, budget);
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().text(), "render box 4097 exceeds 4096");
    // The refusal comes before any pixels are claimed, so even the peak stays at zero.
    EXPECT_EQ(budget.high_water(), 0u);
}

// Pixels of an image as bytes, for comparing two renders.
std::vector<uint8_t> bytes_of(const vips::VImage& image) {
    // libvips allocates this memory for the caller, so it is copied and then released with g_free.
    size_t size = 0;
    void* data = image.write_to_memory(&size);
    std::vector<uint8_t> bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    g_free(data);
    return bytes;
}

TEST(PdfRender, pages_are_drawn_into_the_threads_one_bitmap_and_read_where_they_lie) {
    testing::TempFolder tmp;
    PdfSpec spec;
    spec.pages = {PdfPageSpec{612, 792, {"first page"}, {{60, 60, 200, 80}}},
                  PdfPageSpec{792, 612, {"second page"}, {{300, 100, 100, 300}}},
                  PdfPageSpec{306, 396, {}, {}}, PdfPageSpec{100, 50, {}, {{0, 0, 50, 25}}}};
    spec.form_field = true;
    const std::string path = tmp.file("pages.pdf");
    testing::write_pdf(path, spec);
    // One lock is held across all the renders, because they share a single open document.
    auto lock = lock_pdfium();
    ASSERT_FALSE(lock.is_error()) << lock.error().text();
    auto document = pdfium_load_document_from_file(lock.value(), path);
    ASSERT_FALSE(document.is_error()) << document.error().text();

    const uint8_t* first = nullptr;
    const uint8_t* grown = nullptr;
    for (uint64_t index = 0; index < 4; ++index) {
        auto page = PdfPage::load(document.value(), index);
        ASSERT_FALSE(page.is_error()) << page.error().text();
        // The last page is the largest render: the bitmap grows for it.
        const uint32_t box = index == 3 ? 1200 : 384;
        // Each page is rendered twice, once as an image and once as a view of the bitmap, and the
        // two must agree to the byte.
        auto copied = page.value().render(box);
        ASSERT_FALSE(copied.is_error()) << copied.error().text();
        PixelBudget budget(uint64_t{1} << 30);
        auto rendered = page.value().render_pixels(box, budget);
        ASSERT_FALSE(rendered.is_error()) << rendered.error().text();
        const RenderedPage& pixels = rendered.value();
        // The pixels stay charged for as long as the RenderedPage lives, whereas a finished
        // render() leaves nothing in use.
        EXPECT_EQ(budget.in_use(), static_cast<uint64_t>(pixels.width()) * pixels.height());
        // Pages of one pixel count are drawn into the bitmap the first one was drawn into.
        if (index < 3) {
            // The first three pages come to 297 x 384, 384 x 297 and 297 x 384 pixels. That is
            // 114048 each time, so a change of shape alone must not bring a new buffer.
            if (!first)
                first = pixels.pixels().data();
            EXPECT_EQ(pixels.pixels().data(), first) << index;
        } else {
            grown = pixels.pixels().data();
        }
        auto view = pixels.view();
        ASSERT_FALSE(view.is_error()) << view.error().text();
        // Equal addresses show that the view reads the bitmap in place. It has no pixels of its
        // own, so it must not be used after the RenderedPage it came from.
        EXPECT_EQ(VIPS_IMAGE_ADDR(view.value().get_image(), 0, 0), pixels.pixels().data());
        EXPECT_EQ(view.value().width(), copied.value().width()) << index;
        EXPECT_EQ(view.value().height(), copied.value().height()) << index;
        EXPECT_EQ(bytes_of(view.value()), bytes_of(copied.value())) << index;
    }
    // A smaller page after the growth is drawn into the grown bitmap.
    auto page = PdfPage::load(document.value(), 0);
    ASSERT_FALSE(page.is_error()) << page.error().text();
    auto again = page.value().render_pixels(384);
    ASSERT_FALSE(again.is_error()) << again.error().text();
    // The grown bitmap holds 1200 x 600 = 720000 pixels, so the 114048 of this page fit and it
    // must not be replaced by a smaller one.
    EXPECT_EQ(again.value().pixels().data(), grown);
}

// A fresh process whose first image is a rendered PDF page: the image library must have been
// set up by the program by then, or a decode setting it up on another thread races libvips's
// own lazy start (a crash in one scan of a dozen).
[[maybe_unused]] const bool kFirstImageChildRan = [] {
    // Nothing before this point in the child may touch an image, or the render would no longer be
    // the first use.
    const char* path = std::getenv("PW_FIRST_IMAGE_PDF");
    if (!path)
        return false;
    auto opened = open_page(path, 0);
    // Code 2 means that the page could not be opened or rendered; 3, below, that the image library
    // has the wrong settings.
    if (opened.is_error() || opened.value()->page->render(64).is_error())
        _exit(2);
    // Started by the program's own set-up (no cache, one thread per decode), not by libvips's
    // lazy start, which the program's set-up would then race.
    _exit(vips_cache_get_max() == 0 && vips_concurrency_get() == 1 ? 0 : 3);
}();

TEST(PdfRender, a_page_rendered_first_in_a_process_starts_the_image_library) {
    testing::TempFolder tmp;
    PdfSpec spec;
    spec.pages.push_back(PdfPageSpec{612, 792, {}, {}});
    const std::string path = tmp.file("first.pdf");
    testing::write_pdf(path, spec);
    // Only a new process will do: in this one an earlier test may already have started the image
    // library.
    pid_t child = testing::spawn_self({"PW_FIRST_IMAGE_PDF=" + path});
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PdfRender, sizes_that_are_not_finite_or_positive_fail_before_any_conversion) {
    // NaN fails every ordinary comparison, so a plain check for zero or less would let it through;
    // it is tried on each side.
    const float kNaN = std::numeric_limits<float>::quiet_NaN();
    const float kInf = std::numeric_limits<float>::infinity();
    for (auto [w, h] : std::vector<std::pair<float, float>>{
             {0, 792}, {612, 0}, {-612, 792}, {kNaN, 792}, {612, kNaN}, {kInf, 792}, {612, -kInf}})
        EXPECT_TRUE(pdf_render_size(w, h, 384).is_error()) << w << "x" << h;
    // Absurd but finite sizes stay inside the box; a sliver keeps one pixel.
    EXPECT_EQ(pdf_render_size(3e38f, 1, 1200).value(), (RenderSize{1200, 1}));
    // The width would round to zero here and is raised to one, so that an image always has at
    // least one pixel each way.
    EXPECT_EQ(pdf_render_size(1e-30f, 1e30f, 384).value(), (RenderSize{1, 384}));
}

TEST(PdfRender, size_text_doubles_whole_points) {
    EXPECT_EQ(pdf_size_text({612, 792}), "1224x1584");
    // The fraction is cut before doubling: 612.9 becomes 612 and then 1224, where doubling first
    // would give 1225. A negative side counts as zero.
    EXPECT_EQ(pdf_size_text({612.9f, -3}), "1224x0");
    // A huge side is held at 4294967295, the largest 32-bit value, and then doubled, so the result
    // needs more than 32 bits. NaN becomes zero.
    EXPECT_EQ(pdf_size_text({std::numeric_limits<float>::quiet_NaN(), 1e20f}), "0x8589934590");
}

// Opens the file anew on each call and releases the lock on return, so calls can follow one
// another. A failure gives a question mark, since an empty string is a valid result for a page
// without text.
std::string page_text(const std::string& path, uint64_t index) {
    auto opened = open_page(path, index);
    EXPECT_FALSE(opened.is_error()) << opened.error().text();
    // EXPECT only records a failure and carries on, so this return keeps value() from being called
    // on an error.
    if (opened.is_error())
        return "?";
    auto text = opened.value()->page->text();
    EXPECT_FALSE(text.is_error());
    return text.value_or("?");
}

TEST(PdfText, portrait_and_landscape_pages_read_whole_and_an_empty_layer_reads_empty) {
    testing::TempFolder tmp;
    PdfSpec spec;
    spec.pages.push_back({612, 792, {"portrait words here", "second line"}, {}});
    spec.pages.push_back({792, 612, {"landscape words here"}, {}});
    // This page carries only a box: having no text is a success with an empty result, not an
    // error.
    spec.pages.push_back({612, 792, {}, {{100, 100, 300, 300}}});
    testing::write_pdf(tmp / "text.pdf", spec);
    const std::string path = tmp.file("text.pdf");
    // Looks for the words inside the result, so the test does not depend on how the lines are
    // joined.
    EXPECT_NE(page_text(path, 0).find("portrait words here"), std::string::npos)
        << page_text(path, 0);
    EXPECT_NE(page_text(path, 0).find("second line"), std::string::npos);
    EXPECT_NE(page_text(path, 1).find("landscape words here"), std::string::npos)
        << page_text(path, 1);
    EXPECT_EQ(page_text(path, 2), "");
}

TEST(PdfDocumentOpen, broken_files_fail_with_a_clear_text) {
    testing::TempFolder tmp;
    PdfSpec plain;
    plain.pages.push_back({612, 792, {"hello"}, {}});
    // Differs from the plain document in its encryption alone, so the password message can have no
    // other cause.
    PdfSpec encrypted = plain;
    encrypted.encrypted = true;
    testing::write_pdf(tmp / "locked.pdf", encrypted);
    testing::write_file(tmp / "garbage.pdf", std::string(4096, 'x'));
    testing::write_file(tmp / "truncated.pdf", testing::make_pdf(plain).substr(0, 20));
    testing::write_file(tmp / "empty.pdf", "");
    // A folder with a PDF name: the path exists but must be refused before it is read as a
    // document.
    fs::create_directories(tmp / "folder.pdf");

    struct Case {
        const char* name;
        const char* expected;
    };
    for (const Case& c :
         {Case{"locked.pdf", "password"}, Case{"garbage.pdf", "not a PDF"},
          Case{"truncated.pdf", "not a PDF"}, Case{"empty.pdf", "not a PDF"},
          Case{"missing.pdf", "No such file"}, Case{"folder.pdf", "not a regular file"}}) {
        // Taken anew for each file. The document is declared after the lock and is therefore
        // closed before the lock is released.
        auto lock = lock_pdfium();
        ASSERT_FALSE(lock.is_error());
        auto document = pdfium_load_document_from_file(lock.value(), tmp.file(c.name));
        ASSERT_TRUE(document.is_error()) << c.name;
        EXPECT_NE(document.error().text().find(c.expected), std::string::npos)
            << c.name << ": " << document.error().text();
    }
    // The handle stays available after refusals.
    auto lock = lock_pdfium();
    ASSERT_FALSE(lock.is_error());
    testing::write_pdf(tmp / "fine.pdf", plain);
    auto fine = pdfium_load_document_from_file(lock.value(), tmp.file("fine.pdf"));
    ASSERT_FALSE(fine.is_error());
    // The unencrypted document that the broken ones were made from opens normally, so a refused
    // file leaves nothing behind in the library.
    EXPECT_EQ(fine.value().page_count(), 1u);
}

} // namespace
} // namespace pairwick
