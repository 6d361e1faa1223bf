/*
 * Checks how PDF, CBZ and GIF files are counted and rendered page by page. The tests write their
 * inputs into a temp folder and mostly go through discrete_item_count and render_discrete_item,
 * where the file's extension picks the reader. jpeg_size and error_of reduce a result to a size or
 * a text, so a single comparison covers success and failure alike. Where the order of entries, the
 * first bytes of a member or the byte budget matter, the tests open a CbzArchive themselves.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vips/vips8>

#include "documents/discrete_pages.h"
#include "documents/documents_test_support.h"
#include "image_features/image_libraries.h"
#include "support/child_process.h"
#include "support/hostile_documents.h"
#include "support/pdf_writer.h"
#include "support/temp_folder.h"

namespace pairwick {
namespace {

namespace fs = std::filesystem;
using vips::VImage;

struct Size {
    int width, height;
    bool operator==(const Size&) const = default;
};

// Checks that the result is a JPEG and returns its size. An error is recorded and gives 0 x 0, so
// the caller's comparison fails too and nothing reads a missing value.
Size jpeg_size(const tessil::ErrorOr<std::vector<std::byte>>& jpeg) {
    EXPECT_FALSE(jpeg.is_error()) << jpeg.error().text();
    if (jpeg.is_error())
        return {0, 0};
    const auto& bytes = jpeg.value();
    EXPECT_GE(bytes.size(), 3u);
    // 0xFF 0xD8 is the marker that opens a JPEG stream.
    EXPECT_EQ(std::to_integer<int>(bytes[0]), 0xFF);
    EXPECT_EQ(std::to_integer<int>(bytes[1]), 0xD8);
    // The image reads from the caller's bytes without copying them. A temporary passed as the
    // argument lives until the caller's full expression ends, which is long enough.
    VImage image = VImage::new_from_buffer(bytes.data(), bytes.size(), "");
    return {image.width(), image.height()};
}

// A success turns into text such as "count 3", so a test that expects an error shows the actual
// count when none comes.
std::string error_of(const tessil::ErrorOr<uint64_t>& result) {
    return result.is_error() ? result.error().text() : "count " + std::to_string(result.value());
}
std::string error_of(const tessil::ErrorOr<std::vector<std::byte>>& result) {
    return result.is_error() ? result.error().text() : "image";
}

TEST(DiscreteKind, chosen_by_the_lower_cased_extension) {
    struct Case {
        const char* path;
        DiscreteKind kind;
        const char* extension;
    };
    // Only the part after the last dot counts, in lower case. A name that is nothing but ".pdf"
    // has no extension, so it is unsupported even though it looks like a PDF.
    const Case cases[] = {
        {"/a/SCAN.PDF", DiscreteKind::Pdf, "pdf"},
        {"/a/scan.pdf", DiscreteKind::Pdf, "pdf"},
        {"/a/archive.tar.cbz", DiscreteKind::Cbz, "cbz"},
        {"/a/Anim.Gif", DiscreteKind::Gif, "gif"},
        {"/a/.pdf", DiscreteKind::Unsupported, ""},
        {"/a/pdf", DiscreteKind::Unsupported, ""},
        {"/a/notes.txt", DiscreteKind::Unsupported, "txt"},
    };
    for (const Case& c : cases) {
        // Starts with a text that no case expects, which proves that the function also writes the
        // empty extension.
        std::string extension = "?";
        EXPECT_EQ(discrete_kind_of(c.path, &extension), c.kind) << c.path;
        EXPECT_EQ(extension, c.extension) << c.path;
    }
    testing::TempFolder tmp;
    // The file really exists, so the error below comes from its name and not from a failed open.
    // The message ends after the colon because the extension is empty.
    testing::write_file(tmp / ".pdf", "x");
    EXPECT_EQ(error_of(discrete_item_count(tmp.file(".pdf"))), "Unsupported discrete type: ");
    EXPECT_EQ(error_of(render_discrete_item(tmp.file(".pdf"), 0, RenderBox::FullSize)),
              "Unsupported discrete type: ");
    EXPECT_EQ(error_of(discrete_item_count(tmp.file("x.txt"))), "Unsupported discrete type: txt");
}

TEST(CbzEntries, pages_are_image_names_in_byte_order) {
    testing::TempFolder tmp;
    const std::string png = testing::png_bytes(20, 30);
    const std::string cbz = testing::make_cbz(tmp, "book.cbz",
                                              {{"__MACOSX/page1.jpg", png},
                                               {"._page1.jpg", png},
                                               {"notes.txt", "notes"},
                                               {"page10.jpg", png},
                                               {"Page2.PNG", png},
                                               {"page2.jpg", png},
                                               {"folder/", ""}});
    auto archive = CbzArchive::open(cbz);
    ASSERT_FALSE(archive.is_error()) << archive.error().text();
    // Byte order puts 'P' before 'p' and "page10" before "page2", since '1' is less than '2'. The
    // macOS folder, the "._" file, the text file and the folder entry do not count as pages.
    EXPECT_EQ(list_cbz_image_entries(archive.value()),
              (std::vector<std::string>{"Page2.PNG", "page10.jpg", "page2.jpg"}));
    EXPECT_EQ(error_of(discrete_item_count(cbz)), "count 3");
    for (const char* name : {"a/b.webp", "x.GIF", "y.bmp", "z.jpeg"})
        EXPECT_TRUE(is_cbz_image_entry(name)) << name;
    // A hidden name is refused inside a folder as well, and the macOS folder is recognised at a
    // lower level and in another letter case.
    for (const char* name : {"a/.hidden.png", "dir/", "a\\.b", "x.tiff", "sub/__MacOSX/a.png"})
        EXPECT_FALSE(is_cbz_image_entry(name)) << name;
}

TEST(CbzPages, fit_their_box_and_empty_archives_fail) {
    testing::TempFolder tmp;
    const std::string cbz = testing::make_cbz(
        tmp, "pages.cbz",
        {{"a.png", testing::png_bytes(3000, 2000)}, {"b.png", testing::png_bytes(200, 100)}});
    // Pages are scaled to the box in both directions: 3000 x 2000 shrinks to 1600 x 1067, since
    // 2000 * 1600 / 3000 is 1066.7, while 200 x 100 grows to 384 x 192 and 1600 x 800.
    EXPECT_EQ(jpeg_size(render_discrete_item(cbz, 0, RenderBox::Thumbnail)), (Size{384, 256}));
    EXPECT_EQ(jpeg_size(render_discrete_item(cbz, 0, RenderBox::FullSize)), (Size{1600, 1067}));
    EXPECT_EQ(jpeg_size(render_discrete_item(cbz, 1, RenderBox::Thumbnail)), (Size{384, 192}));
    EXPECT_EQ(jpeg_size(render_discrete_item(cbz, 1, RenderBox::FullSize)), (Size{1600, 800}));
    EXPECT_EQ(error_of(render_discrete_item(cbz, 2, RenderBox::FullSize)),
              "Page index 2 out of bounds (2)");

    const std::string empty = testing::make_cbz(tmp, "empty.cbz", {{"readme.txt", "hello"}});
    // An archive without pages is an error when counted, not a count of 0, while rendering reports
    // the index as out of bounds.
    EXPECT_EQ(error_of(discrete_item_count(empty)), "No image entries in CBZ archive");
    EXPECT_EQ(error_of(render_discrete_item(empty, 0, RenderBox::Thumbnail)),
              "Page index 0 out of bounds (0)");
    testing::write_file(tmp / "broken.cbz", "PK not really a zip");
    EXPECT_TRUE(discrete_item_count(tmp.file("broken.cbz")).is_error());
}

TEST(CbzPages, a_bomb_or_a_giant_page_fails_that_file_only) {
    testing::TempFolder tmp;
    // A page declaring 60000 x 60000 pixels: refused before a pixel is decoded.
    const std::string giant =
        testing::make_cbz(tmp, "giant.cbz", {{"a.png", testing::png_header_only(60000, 60000)}});
    // Counting succeeds because it does not decode the page; the declared size matters once the
    // page is rendered.
    EXPECT_EQ(error_of(discrete_item_count(giant)), "count 1");
    EXPECT_NE(error_of(render_discrete_item(giant, 0, RenderBox::Thumbnail)).find("exceeds"),
              std::string::npos);
    // 300 MiB of zeros: above the entry limit, read or declared.
    const std::string bomb = testing::make_zip_bomb(tmp, "bomb.cbz", "a.png", 300u << 20);
    // 300 << 20 is 314572800, the size the message has to name.
    EXPECT_EQ(error_of(render_discrete_item(bomb, 0, RenderBox::Thumbnail)),
              "CBZ entry too large (314572800 bytes)");
    // The same entry whose sizes claim a few bytes: its first bytes show it is no image.
    const std::string liar = testing::copy_with_claimed_size(bomb, tmp.file("liar.cbz"), 1000);
    auto archive = CbzArchive::open(liar);
    ASSERT_FALSE(archive.is_error()) << archive.error().text();
    auto lied = archive.value().read_page(0);
    ASSERT_TRUE(lied.is_error());
    EXPECT_EQ(lied.error().text(), "CBZ entry is not an image");
}

TEST(CbzPages, members_that_lie_about_their_size_or_kind_fail_after_their_first_bytes) {
    testing::TempFolder tmp;
    const std::string page = testing::black_png(64, 64);
    const std::string inner = testing::make_zip({{"a.png", "", 300u << 20}});
    struct Case {
        std::string name;
        std::vector<testing::ZipMember> members;
        std::string error;
    };
    // The first 33 bytes of a PNG are its 8-byte signature and the 25-byte IHDR chunk, so
    // "longer.cbz" starts like an image and is stopped only when its data passes the declared 1000
    // bytes. Plain zeros and a zip inside the zip are already turned away by their first bytes.
    const Case cases[] = {
        {"honest.cbz", {{"a.png", page}}, ""},
        {"zeros.cbz", {{"a.png", "", 100u << 20, true, 1000}}, "CBZ entry is not an image"},
        {"longer.cbz",
         {{"a.png", page.substr(0, 33), 100u << 20, true, 1000}},
         "CBZ entry longer than the 1000 bytes it declares"},
        {"nested.cbz", {{"a.png", inner}}, "CBZ entry is not an image"},
    };
    for (const Case& c : cases) {
        testing::write_file(tmp / c.name, testing::make_zip(c.members));
        auto archive = CbzArchive::open(tmp.file(c.name));
        ASSERT_FALSE(archive.is_error()) << c.name << ": " << archive.error().text();
        auto read = archive.value().read_page(0);
        if (c.error.empty()) {
            ASSERT_FALSE(read.is_error()) << c.name << ": " << read.error().text();
            EXPECT_EQ(read.value().bytes.size(), page.size());
            // The page's bytes stay in the budget while they live.
            EXPECT_EQ(cbz_entry_byte_budget().in_use(), page.size());
        } else {
            EXPECT_EQ(read.is_error() ? read.error().text() : "read", c.error) << c.name;
        }
        // read is still alive here. A page that was read keeps its bytes counted, while a failed
        // read must have given back whatever it had taken.
        EXPECT_EQ(cbz_entry_byte_budget().in_use(), read.is_error() ? 0u : page.size());
    }
    // The last result went away with its loop pass, so nothing may be left in the budget.
    EXPECT_EQ(cbz_entry_byte_budget().in_use(), 0u);

    std::vector<testing::ZipMember> many;
    // The <= makes one member more than the limit, 10001 in all, and the archive is refused when
    // it is opened, before a page is read.
    for (uint64_t i = 0; i <= kMaxCbzMembers; ++i)
        many.push_back({std::to_string(i) + ".png", page, 0, false});
    testing::write_file(tmp / "many.cbz", testing::make_zip(many));
    auto opened = CbzArchive::open(tmp.file("many.cbz"));
    ASSERT_TRUE(opened.is_error());
    EXPECT_EQ(opened.error().text(), "CBZ archive has too many members (10001)");
}

TEST(PdfPages, are_counted_and_rendered_in_their_box) {
    testing::TempFolder tmp;
    testing::PdfSpec spec;
    for (int i = 0; i < 5; ++i)
        spec.pages.push_back({612, 792, {"page " + std::to_string(i)}, {}});
    testing::write_pdf(tmp / "five.pdf", spec);
    const std::string pdf = tmp.file("five.pdf");
    EXPECT_EQ(error_of(discrete_item_count(pdf)), "count 5");
    EXPECT_EQ(error_of(render_discrete_item(pdf, 5, RenderBox::FullSize)),
              "Page index 5 out of bounds (5)");
    // A 612 x 792 page meets the height limit first: 612 * 1200 / 792 is 927.3 and 612 * 384 / 792
    // is 296.7, rounded to 927 and 297.
    EXPECT_EQ(jpeg_size(render_discrete_item(pdf, 4, RenderBox::FullSize)), (Size{927, 1200}));
    EXPECT_EQ(jpeg_size(render_discrete_item(pdf, 4, RenderBox::Thumbnail)), (Size{297, 384}));
    testing::write_file(tmp / "garbage.pdf", "garbage");
    EXPECT_NE(error_of(discrete_item_count(tmp.file("garbage.pdf"))).find("not a PDF"),
              std::string::npos);
}

TEST(GifFrames, are_decoded_composed_and_bounded_by_their_count) {
    testing::TempFolder tmp;
    const std::string gif = testing::make_gif(tmp, "three.gif", 3, 64, 48);
    EXPECT_EQ(error_of(discrete_item_count(gif)), "count 3");
    for (RenderBox box : {RenderBox::Thumbnail, RenderBox::FullSize}) {
        // GIF frames keep their own 64 x 48 in both boxes, whereas small CBZ pages are enlarged.
        EXPECT_EQ(jpeg_size(render_discrete_item(gif, 2, box)), (Size{64, 48}));
        EXPECT_EQ(error_of(render_discrete_item(gif, 3, box)), "Frame index 3 out of bounds (3)");
    }
    auto frames = decode_gif_frames(gif);
    ASSERT_FALSE(frames.is_error()) << frames.error().text();
    // A fatal check, because the frames are indexed right after it.
    ASSERT_EQ(frames.value().size(), 3u);
    // Each frame is its own picture, not a copy of the first.
    EXPECT_NE(frames.value()[0], frames.value()[2]);
}

TEST(GifFrameCache, keeps_four_gifs_and_the_sixth_open_decodes_the_first_again) {
    testing::TempFolder tmp;
    GifFrameCache cache;
    std::vector<std::string> gifs;
    for (int i = 0; i < 5; ++i)
        gifs.push_back(testing::make_gif(tmp, "g" + std::to_string(i) + ".gif", 2, 16 + i, 16));
    // The decoder is passed as a callback, so decodes() shows whether an open was answered from
    // the cache or had to run it.
    auto open = [&](const std::string& path) {
        auto frames = cache.frames(path, [&] { return decode_gif_frames(path); });
        EXPECT_FALSE(frames.is_error());
    };
    open(gifs[0]);
    open(gifs[0]);
    EXPECT_EQ(cache.decodes(), 1u);
    for (int i = 1; i < 5; ++i)
        open(gifs[i]);
    // One decode for the first file, opened twice, and four for the others. The fifth file goes
    // over the limit of four and pushes out the first.
    EXPECT_EQ(cache.decodes(), 5u);
    open(gifs[4]);
    open(gifs[1]);
    EXPECT_EQ(cache.decodes(), 5u);
    // The first file was pushed out, so opening it again costs the sixth decode.
    open(gifs[0]);
    EXPECT_EQ(cache.decodes(), 6u);
    // A failed decode is not cached.
    auto failed = cache.frames("bad", [] {
        return tessil::ErrorOr<std::vector<std::vector<std::byte>>>(tessil::Error("bad frame"));
    });
    EXPECT_EQ(failed.error().text(), "bad frame");
    EXPECT_TRUE(cache
                    .frames("bad",
                            [] {
                                return tessil::ErrorOr<std::vector<std::vector<std::byte>>>(
                                    tessil::Error("again"));
                            })
                    .is_error());
    // Both failed calls are counted on top of the six. Had the first failure been kept, the second
    // callback would not have run and the count would be 7.
    EXPECT_EQ(cache.decodes(), 8u);
}

TEST(JpegItems, drop_alpha_and_keep_grey) {
    // The image libraries are started before the first VImage is made.
    start_image_libraries();
    // Adding a constant makes libvips switch to a float format, which is why the images are cast
    // back to 8 bits before encoding.
    VImage rgba = VImage::black(8, 8, VImage::option()->set("bands", 4)) + 200;
    VImage grey = VImage::black(8, 8) + 100;
    // JPEG has no alpha channel, so four bands come back as three, and a single grey band must not
    // be widened to colour.
    for (auto [image, bands] : {std::pair{rgba, 3}, std::pair{grey, 1}}) {
        auto jpeg = encode_jpeg(image.cast(VIPS_FORMAT_UCHAR));
        ASSERT_FALSE(jpeg.is_error()) << jpeg.error().text();
        VImage back = VImage::new_from_buffer(jpeg.value().data(), jpeg.value().size(), "");
        EXPECT_EQ(back.bands(), bands);
    }
}

} // namespace
} // namespace pairwick
