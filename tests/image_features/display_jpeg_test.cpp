/*
 * Checks which photos need a JPEG made for display and what that JPEG looks like. The helpers
 * write a picture with one red corner as TIFF, HEIC or DNG, and exiftool stores an orientation in
 * it. display_jpeg converts the file, and inspect_jpeg decodes the result to find its size and
 * where the red corner landed. Further tests cover names that need no conversion, 16-bit and
 * transparent pixels, and damaged or oversized input. The sample makers need the exiftool and
 * heif-enc programs.
 */
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image_features/display_jpeg.h"
#include "image_features/image_decoding.h"
#include "image_features/image_test_support.h"
#include "support/temp_folder.h"

namespace pairwick {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vips::VImage;

// 120 x 80, red in the top-left quarter and grey elsewhere: where the red corner lands shows
// which way a picture was turned.
VImage marked_picture() {
    // Comes first because the next statement already calls libvips.
    start_image_libraries();
    VImage grey = VImage::black(120, 80, VImage::option()->set("bands", 3)) + 128;
    // 60 x 40 is half of each side, hence a quarter of the area. The picture is wider than high,
    // so a quarter turn also shows in the size.
    VImage red =
        VImage::black(60, 40, VImage::option()->set("bands", 3)) + std::vector<double>{230, 20, 20};
    // Arithmetic in libvips yields floating-point pixels, so the picture is cast back to 8 bits
    // and marked as sRGB before it is saved.
    return grey.insert(red, 0, 0)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// The stored pixels stay unturned whatever the orientation; exiftool changes the tag alone, and -n
// makes it take the value as a number. Orientation 1 means upright and needs no tag.
fs::path make_tiff(const fs::path& folder, const std::string& name, int orientation) {
    const fs::path path = folder / name;
    marked_picture().tiffsave(path.c_str());
    if (orientation != 1)
        testing::run_tool(fmt::format("exiftool -q -overwrite_original -Orientation={} -n '{}'",
                                      orientation, path.string()));
    return path;
}

// The picture goes through a PNG that heif-enc reads. The EXIF orientation is added afterwards, so
// it does not affect how the encoder stores the pixels.
fs::path make_heic(const fs::path& folder, const std::string& name, int exif_orientation) {
    const fs::path png = folder / (name + ".png");
    const fs::path heic = folder / name;
    marked_picture().pngsave(png.c_str());
    testing::run_tool(fmt::format("heif-enc -q 80 '{}' -o '{}'", png.string(), heic.string()));
    if (exif_orientation != 1)
        testing::run_tool(fmt::format("exiftool -q -overwrite_original -Orientation={} -n '{}'",
                                      exif_orientation, heic.string()));
    return heic;
}

// A DNG as cameras write one: IFD 0 a reduced-resolution preview, with the file's orientation.
fs::path make_dng(const fs::path& folder, const std::string& name, int orientation) {
    const fs::path path = folder / name;
    marked_picture().tiffsave(path.c_str());
    // The file remains a TIFF inside; the DNGVersion tag marks it as a DNG, and SubfileType 1
    // marks its image as a reduced-resolution one.
    testing::run_tool(fmt::format("exiftool -q -overwrite_original -DNGVersion='1 4 0 0' "
                                  "-SubfileType=1 -Orientation={} -n '{}'",
                                  orientation, path.string()));
    return path;
}

// What a displayed picture looks like, used both for the expected and the found result. A
// red_corner of -1 means that no corner looked red.
struct Shown {
    int width = 0;
    int height = 0;
    // Where the red corner is: 0 top left, 1 top right, 2 bottom right, 3 bottom left.
    int red_corner = -1;
};

// Decodes the JPEG and samples one point near each corner, in the order that red_corner uses. If
// several corners were red, the last one would be reported.
Shown inspect_jpeg(const std::vector<std::byte>& jpeg) {
    EXPECT_GE(jpeg.size(), 3u);
    EXPECT_EQ(std::memcmp(jpeg.data(), "\xFF\xD8\xFF", 3), 0) << "not a JPEG";
    // copy_memory decodes the whole picture once, so the four point reads below work on pixels in
    // memory.
    VImage image = VImage::new_from_buffer(jpeg.data(), jpeg.size(), "").copy_memory();
    Shown shown{image.width(), image.height(), -1};
    // Staying 5 pixels inside avoids the outermost edge. For 120 x 80 the points are (5,5),
    // (114,5), (114,74) and (5,74).
    const int inset = 5;
    const int corners[4][2] = {{inset, inset},
                               {image.width() - 1 - inset, inset},
                               {image.width() - 1 - inset, image.height() - 1 - inset},
                               {inset, image.height() - 1 - inset}};
    for (int i = 0; i < 4; ++i) {
        std::vector<double> pixel = image.getpoint(corners[i][0], corners[i][1]);
        // The thresholds leave room for JPEG loss: the red corner is about 230, 20, 20 and passes,
        // while grey at about 128 fails both.
        if (pixel.size() >= 3 && pixel[0] > 180 && pixel[1] < 80)
            shown.red_corner = i;
    }
    return shown;
}

TEST(DisplayJpeg, photos_the_webview_cannot_show_become_upright_jpegs) {
    testing::TempFolder folder;
    struct Case {
        fs::path path;
        Shown expected;
    };
    // Orientation 3 is a half turn, so the size stays and the corner moves to the bottom right.
    // Orientation 8 is a quarter turn anticlockwise: 120 x 80 becomes 80 x 120 and the corner
    // moves to the bottom left.
    const Case cases[] = {
        {make_tiff(folder.path(), "plain.tif", 1), {120, 80, 0}},
        // Rotate 90° clockwise: the top-left corner goes to the top right.
        {make_tiff(folder.path(), "turned.TIFF", 6), {80, 120, 1}},
        {make_tiff(folder.path(), "upside down.tif", 3), {120, 80, 2}},
        {make_heic(folder.path(), "plain.heic", 1), {120, 80, 0}},
        // libheif has turned a HEIC by its own rotation already; its EXIF orientation is not
        // applied a second time.
        {make_heic(folder.path(), "exif six.heic", 6), {120, 80, 0}},
        {make_dng(folder.path(), "camera.dng", 8), {80, 120, 3}},
        {make_dng(folder.path(), "level.dng", 1), {120, 80, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        ASSERT_TRUE(needs_display_jpeg(c.path));
        auto jpeg = display_jpeg(c.path);
        ASSERT_FALSE(jpeg.is_error()) << jpeg.error().text();
        const Shown shown = inspect_jpeg(jpeg.value());
        EXPECT_EQ(shown.width, c.expected.width);
        EXPECT_EQ(shown.height, c.expected.height);
        EXPECT_EQ(shown.red_corner, c.expected.red_corner);
    }
}

TEST(DisplayJpeg, formats_the_webview_shows_are_left_alone) {
    // These names belong to no file on disk, so the decision has to rest on the extension, in
    // either letter case. A name without one needs no conversion.
    for (const char* name :
         {"a.jpg", "a.JPEG", "a.png", "a.webp", "a.gif", "a.bmp", "a.svg", "noextension"})
        EXPECT_FALSE(needs_display_jpeg(name)) << name;
    for (const char* name : {"a.HEIC", "a.heif", "a.tif", "a.cr2", "a.NEF", "a.arw", "a.orf",
                             "a.rw2", "a.raw", "a.cr3"})
        EXPECT_TRUE(needs_display_jpeg(name)) << name;
}

TEST(DisplayJpeg, sixteen_bit_and_transparent_tiffs_keep_their_tones) {
    testing::TempFolder folder;
    start_image_libraries();
    // Mid grey in 16 bits, half of it transparent: a plain cast to 8 bits would clip the grey to
    // white, and dropping the alpha would show the hidden samples.
    VImage grey16 =
        (VImage::black(64, 32, VImage::option()->set("bands", 3)) + 32768).cast(VIPS_FORMAT_USHORT);
    // The left 32 columns are fully opaque at 65535 and the right 32 fully transparent at 0, while
    // the grey beneath is the same in both halves.
    VImage alpha =
        VImage::black(64, 32).insert(VImage::black(32, 32) + 65535, 0, 0).cast(VIPS_FORMAT_USHORT);
    const fs::path path = folder.path() / "deep.tif";
    grey16.bandjoin(alpha)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16))
        .tiffsave(path.c_str());

    auto jpeg = display_jpeg(path);
    ASSERT_FALSE(jpeg.is_error()) << jpeg.error().text();
    VImage shown = VImage::new_from_buffer(jpeg.value().data(), jpeg.value().size(), "");
    // Column 8 lies in the opaque half and column 56 in the transparent one, both well away from
    // the border at 32, where JPEG compression could mix the two.
    const std::vector<double> opaque = shown.getpoint(8, 16);
    const std::vector<double> transparent = shown.getpoint(56, 16);
    // 32768 of 65535 scales to about 128 of 255. The transparent half must come out white, as if
    // laid on a white background. The tolerance of 6 allows for JPEG rounding.
    EXPECT_NEAR(opaque[0], 128, 6);
    EXPECT_NEAR(transparent[0], 255, 6);
}

// A baseline TIFF whose header declares `width` x `height` grey pixels (only one strip present).
std::string tiff_header_declaring(uint32_t width, uint32_t height) {
    // "II" announces little-endian numbers. The lambdas below append integers in the host's byte
    // order, so the header is valid on little-endian machines.
    std::string bytes = "II*";
    bytes.push_back('\0');
    auto u16 = [&](uint16_t v) { bytes.append(reinterpret_cast<const char*>(&v), 2); };
    auto u32 = [&](uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
    // The first directory starts at offset 8, directly after this 8-byte header.
    u32(8);
    // Must equal the number of entry calls below, since both the stored count and the data offset
    // depend on it. TIFF also wants the entries in ascending order of tag.
    const uint16_t entries = 8;
    u16(entries);
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
        u16(tag);
        u16(type);
        // A count of one keeps the value inside the entry itself, so each entry takes exactly 2 +
        // 2 + 4 + 4 = 12 bytes.
        u32(1);
        u32(value);
    };
    // Header, entry count, entries and the closing offset add up to 8 + 2 + 96 + 4 = 110, the
    // position where the pixel bytes begin.
    const uint32_t data = 8 + 2 + entries * 12 + 4;
    entry(256, 4, width);
    entry(257, 4, height);
    entry(258, 3, 8);
    entry(259, 3, 1);
    entry(262, 3, 1);
    entry(273, 4, data);
    entry(278, 4, height);
    // The product has to fit in 32 bits: 20000 x 20000 gives 400,000,000, which does.
    entry(279, 4, width * height);
    // A next-directory offset of zero ends the chain.
    u32(0);
    bytes.append(64, '\0');
    return bytes;
}

TEST(DisplayJpeg, broken_and_oversized_photos_fail_with_a_reason) {
    testing::TempFolder folder;
    const fs::path whole = make_tiff(folder.path(), "whole.tif", 1);
    std::string tiff = testing::read_file(whole);
    // Keeps the first third of a good file, so the start still looks like a TIFF but the rest of
    // the data is gone.
    testing::write_file(folder.path() / "cut.tif", tiff.substr(0, tiff.size() / 3));
    testing::write_file(folder.path() / "noise.heic", std::string(4000, 'x'));
    testing::write_file(folder.path() / "noise.dng", std::string(4000, 'x'));
    testing::write_file(folder.path() / "empty.heic", "");
    testing::write_file(folder.path() / "huge.tif", tiff_header_declaring(20000, 20000));
    for (const char* name : {"cut.tif", "noise.heic", "noise.dng", "empty.heic", "huge.tif"}) {
        SCOPED_TRACE(name);
        auto jpeg = display_jpeg(folder.path() / name);
        ASSERT_TRUE(jpeg.is_error());
        EXPECT_FALSE(jpeg.error().text().empty());
    }
    // The other files merely need some reason. Here the text is pinned, so that the size limit and
    // not the absent pixel data is what refuses the file.
    EXPECT_THAT(display_jpeg(folder.path() / "huge.tif").error().text(),
                HasSubstr("exceeds the decoding limit"));
}

} // namespace
} // namespace pairwick
