/*
 * Feeds ordinary, mislabelled, oversized and damaged images to the decoders and checks that each
 * gives either pixels of a known size or an error with text. The input files are built in a
 * temporary folder, by hand, by libvips or by command line tools, next to sample photos used as
 * they are. The main test runs a table of these files through both entry points, one taking bytes
 * and one taking a path, because their answers may differ for the same content. Images that decode
 * go on to the feature code with a real engine, so the pixels must also be fit for embedding.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image_features/image_decoding.h"
#include "image_features/image_features.h"
#include "image_features/image_test_support.h"
#include "onnx_engine/siglip_test_models.h"
#include "support/temp_folder.h"

namespace pairwick {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vips::VImage;

// The CRC-32 that PNG puts at the end of a chunk, computed bit by bit with the reflected
// polynomial, a start value of all ones and a final inversion. For the four bytes "IEND" it gives
// 0xAE426082. The loop reads unsigned chars because a negative char would be sign-extended and
// spoil the upper bits of the XOR.
uint32_t crc32(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        // The mask 0 - (crc & 1) is all ones when the lowest bit is set and zero otherwise, so the
        // polynomial is applied only for a set bit, without a branch.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// PNG stores its integers with the most significant byte first: 60000 is 0x0000EA60 and becomes
// the bytes 00 00 EA 60.
std::string big_endian(uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}

// The length counts the data alone, while the CRC covers type and data but not the length. An
// empty chunk is valid: "IEND" becomes a zero length, the four type bytes and the CRC, 12 bytes in
// all.
std::string png_chunk(const std::string& type, const std::string& data) {
    return big_endian(static_cast<uint32_t>(data.size())) + type + data +
           big_endian(crc32(type + data));
}

// A small PNG that declares 60000 x 60000 grey pixels (3.6 gigapixels).
std::string png_bomb() {
    // The header must be 13 bytes: width, height and five single-byte fields, here bit depth 8 and
    // colour type 0 (grey). The explicit length 5 is needed because the literal holds zero bytes,
    // at which a plain C string would end.
    std::string header =
        big_endian(60000) + big_endian(60000) + std::string("\x08\x00\x00\x00\x00", 5);
    // A valid zlib stream of a few zero bytes; the rows it lacks are never reached.
    const std::string idat("\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01", 10);
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", header) +
           png_chunk("IDAT", idat) + png_chunk("IEND", "");
}

// One row of the table test. The two decoding variants have separate expectations because only the
// file variant knows the name, and so can object to content that does not match the extension.
struct Fixture {
    std::string name;
    fs::path path;
    // Expected outcome of each variant: the upright size, or empty for a failure.
    std::optional<std::pair<uint32_t, uint32_t>> from_bytes;
    std::optional<std::pair<uint32_t, uint32_t>> from_file;
    // Part of the failure text of the bytes and of the file variant, when they fail.
    std::string bytes_failure = {};
    std::string file_failure = {};
};

TEST(ImageDecoding, bad_and_unusual_input_gives_an_image_or_a_clear_failure) {
    testing::TempFolder folder;
    auto engine = testing::engine_on(testing::test_model("thumb768.onnx"));
    const VImage chelsea = testing::load_sample("chelsea.png"); // 451 x 300

    testing::write_file(folder / "empty.jpg", "");
    testing::write_file(folder / "notes.jpg", "not an image at all\n");
    // The same content has two right answers: as bytes it is a good 451 x 300 PNG, as a file it is
    // refused because its extension promises a JPEG.
    fs::copy_file(testing::sample_photo("chelsea.png"), folder / "png-named.jpg");
    // 60000 x 60000 is 3,600,000,000 pixels, far above the limit of 268435456 (16384 x 16384). The
    // refusal has to come from the declared size, since the file holds almost no pixel data.
    testing::write_file(folder / "bomb.png", png_bomb());
    chelsea.webpsave((folder / "chelsea.webp").c_str());
    testing::run_tool(fmt::format("convert '{}' -colorspace CMYK '{}'",
                                  testing::sample_photo("chelsea.png").string(),
                                  (folder / "cmyk.jpg").string()));
    testing::run_tool(fmt::format("convert '{}' '{}'",
                                  testing::sample_photo("chelsea.png").string(),
                                  (folder / "chelsea.exr").string()));
    testing::run_tool(fmt::format("heif-enc -q 60 '{}' -o '{}'",
                                  testing::sample_photo("rocket.jpg").string(),
                                  (folder / "rocket.heic").string()));

    // The values follow the member order of Fixture: name, path, size from bytes, size from file,
    // then the two failure texts. An empty pair of braces in a size position means that this
    // variant must fail.
    const std::vector<Fixture> fixtures = {
        {"zero bytes",
         folder / "empty.jpg",
         {},
         {},
         "empty image data",
         "the content is not a jpg image"},
        {"text named .jpg",
         folder / "notes.jpg",
         {},
         {},
         "image format not recognised",
         "the content is not a jpg image"},
        {"PNG named .jpg",
         folder / "png-named.jpg",
         {{451, 300}},
         {},
         "",
         "the content is not a jpg image"},
        {"declared 60000 x 60000",
         folder / "bomb.png",
         {},
         {},
         "exceeds the decoding limit of 268435456 pixels",
         "exceeds the decoding limit of 268435456 pixels"},
        {"16-bit TIFF",
         testing::sample_photo("chessboard_GRAY_U16.tif"),
         {{200, 200}},
         {{200, 200}}},
        {"animated GIF",
         testing::sample_photo("no_time_for_that_tiny.gif"),
         {{14, 25}},
         {{14, 25}}},
        {"TIFF with broken samples",
         testing::sample_photo("multipage_rgb.tif"),
         {},
         {},
         "samples out of range",
         "samples out of range"},
        {"CMYK JPEG", folder / "cmyk.jpg", {{451, 300}}, {{451, 300}}},
        {"WebP", folder / "chelsea.webp", {{451, 300}}, {{451, 300}}},
        {"EXR", folder / "chelsea.exr", {{451, 300}}, {{451, 300}}},
        {"HEIC bytes", folder / "rocket.heic", {{640, 427}}, {{640, 427}}},
    };
    for (const Fixture& fixture : fixtures) {
        SCOPED_TRACE(fixture.name);
        for (bool file_variant : {false, true}) {
            // The inner trace adds the variant to the fixture name, so a failed check tells which
            // of the two decoders was running.
            SCOPED_TRACE(file_variant ? "file" : "bytes");
            auto decoded = file_variant
                               ? decode_image_file_oriented(fixture.path, DecodeSize::Analysis)
                               : decode_image_bytes_oriented(testing::file_bytes(fixture.path),
                                                             DecodeSize::Analysis);
            const auto& expected = file_variant ? fixture.from_file : fixture.from_bytes;
            if (!expected) {
                // This must be fatal: the next lines call error(), which makes sense only for a
                // failed result.
                ASSERT_TRUE(decoded.is_error());
                EXPECT_FALSE(decoded.error().text().empty());
                EXPECT_THAT(decoded.error().text(),
                            HasSubstr(file_variant ? fixture.file_failure : fixture.bytes_failure));
                continue;
            }
            ASSERT_FALSE(decoded.is_error()) << decoded.error().text();
            // The sizes can be compared directly although the analysis size was asked for: the
            // largest image that decodes here is 640 x 427, below the 1280 at which scaling
            // begins.
            EXPECT_EQ(decoded.value().width, expected->first);
            EXPECT_EQ(decoded.value().height, expected->second);
            // A right size alone would not show that the pixels are usable. CMYK, 16-bit and EXR
            // input must also reach the model in a form it can embed.
            ImageFeatures features = image_features(decoded.value().pixels, *engine);
            EXPECT_TRUE(features.vectors.has_value());
        }
    }
}

TEST(ImageDecoding, a_truncated_jpeg_never_ends_the_process) {
    // The library fills the missing rows and warns; either outcome is acceptable, a crash is not.
    auto decoded =
        decode_image_bytes_oriented(testing::file_bytes(testing::sample_photo("truncated.jpg")));
    // Both branches check something, so the test keeps its meaning whichever way the JPEG library
    // treats the damage: pixels must be embeddable, and an error must have text.
    if (!decoded.is_error()) {
        auto engine = testing::engine_on(testing::test_model("thumb768.onnx"));
        EXPECT_TRUE(image_features(decoded.value().pixels, *engine).vectors.has_value());
    } else {
        EXPECT_FALSE(decoded.error().text().empty());
    }
}

TEST(ImageDecoding, heic_goes_through_libheif_with_its_own_rotation) {
    testing::TempFolder folder;
    const fs::path heic = folder / "rocket.heic";
    testing::run_tool(fmt::format("heif-enc -q 80 '{}' -o '{}'",
                                  testing::sample_photo("rocket.jpg").string(), heic.string()));
    // Calls the HEIC decoder directly, at full size, instead of going through the general file
    // function as the table test does.
    auto decoded = decode_heic_image(heic, DecodeSize::Full);
    ASSERT_FALSE(decoded.is_error()) << decoded.error().text();
    EXPECT_EQ(decoded.value().width, 640u);
    EXPECT_EQ(decoded.value().height, 427u);
    auto engine = testing::engine_on(testing::test_model("thumb768.onnx"));
    auto jpeg = decode_image_file_oriented(testing::sample_photo("rocket.jpg"));
    ASSERT_FALSE(jpeg.is_error());
    const ImageFeatures from_heic = image_features(decoded.value().pixels, *engine);
    const ImageFeatures from_jpeg = image_features(jpeg.value().pixels, *engine);
    // Guards the two dereferences below; without both vectors there is nothing to compare.
    ASSERT_TRUE(from_heic.vectors && from_jpeg.vectors);
    // The HEIC is a lossy re-encoding of the JPEG, so equality cannot be asked for. The limits
    // allow a cosine down to 0.99 and 4 differing bits out of the 64 in the hash.
    EXPECT_GE(testing::cosine(from_heic.vectors->front(), from_jpeg.vectors->front()), 0.99);
    EXPECT_LE(testing::hamming(from_heic.dhash, from_jpeg.dhash), 4);

    // The text has the letters of a HEIC signature but no container structure behind them, so a
    // decoder that trusted the name or the signature would go on with nothing to read.
    testing::write_file(folder / "broken.heic", "ftypheic but nothing else");
    EXPECT_TRUE(decode_heic_image(folder / "broken.heic").is_error());
}

} // namespace
} // namespace pairwick
