/*
 * Makes HEIC files with the command-line tools convert and heif-enc and checks HeicFile against
 * them, so both tools must be installed. The encode helper returns the file's bytes with the
 * pattern's raw samples. One test opens, decodes and compares sizes and samples; the other stops
 * at opening and compares error texts.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/heic_decoder.h"
#include "support/temp_folder.h"

namespace pairwick {
namespace {

namespace fs = std::filesystem;

std::vector<std::byte> bytes_of(const std::string& text) {
    std::vector<std::byte> bytes(text.size());
    for (size_t i = 0; i < text.size(); ++i)
        bytes[i] = static_cast<std::byte>(text[i]);
    return bytes;
}

// A HEIC of an ImageMagick test pattern, and the pattern's own samples (RGB or RGBA rows).
struct Encoded {
    std::vector<std::byte> heic;
    std::string samples;
};

// The PNG is the common source: heif-enc compresses it, and convert unpacks it into headerless
// 8-bit samples that serve as the reference. The fixed seed repeats the same pattern on each run.
// A failed command is recorded by EXPECT, which does not stop the function from reading the files.
Encoded encode(const fs::path& folder, int width, int height, bool alpha) {
    const fs::path png = folder / "pattern.png";
    const fs::path heic = folder / "pattern.heic";
    const fs::path raw = folder / "pattern.raw";
    const std::string commands = fmt::format(
        "convert -size {}x{} -seed 7 plasma:fractal {} '{}' && heif-enc -q 80 '{}' -o '{}' && "
        "convert '{}' -depth 8 '{}:{}'",
        width, height, alpha ? "-alpha set -channel A -evaluate set 60% +channel" : "-alpha off",
        png.string(), png.string(), heic.string(), png.string(), alpha ? "rgba" : "rgb",
        raw.string());
    EXPECT_EQ(std::system((commands + " >/dev/null 2>&1").c_str()), 0) << commands;
    return {bytes_of(testing::read_file(heic)), testing::read_file(raw)};
}

TEST(HeicDecoder, a_file_tells_its_size_before_decoding_into_packed_rows) {
    struct Case {
        int width;
        int height;
        bool alpha;
    };
    // Widths whose rows libheif pads to its alignment, and one it does not.
    const std::vector<Case> cases = {{451, 299, false}, {333, 221, true}, {640, 427, false}};
    for (const Case& entry : cases) {
        SCOPED_TRACE(fmt::format("{}x{}{}", entry.width, entry.height, entry.alpha ? " RGBA" : ""));
        testing::TempFolder folder;
        Encoded encoded = encode(folder.path(), entry.width, entry.height, entry.alpha);
        auto file = HeicFile::open(std::move(encoded.heic), 16384ull * 16384ull);
        ASSERT_FALSE(file.is_error()) << file.error().text();
        EXPECT_EQ(file.value().width(), static_cast<uint32_t>(entry.width));
        EXPECT_EQ(file.value().height(), static_cast<uint32_t>(entry.height));
        // The cast comes before the multiplication, so the product is formed in 64 bits.
        EXPECT_EQ(file.value().pixel_count(), static_cast<uint64_t>(entry.width) * entry.height);

        auto image = file.value().decode();
        ASSERT_FALSE(image.is_error()) << image.error().text();
        const HeicImage& decoded = image.value();
        EXPECT_EQ(decoded.width(), static_cast<uint32_t>(entry.width));
        EXPECT_EQ(decoded.height(), static_cast<uint32_t>(entry.height));
        EXPECT_EQ(decoded.channels(), entry.alpha ? 4u : 3u);
        // Equal sizes mean no padding at the row ends: 451x299 RGB must give 451 * 299 * 3 =
        // 404547 bytes. It is an ASSERT because the loop below indexes the pixels by the length of
        // the samples.
        ASSERT_EQ(decoded.pixels().size(), encoded.samples.size());
        // Lossy, but close to the pattern everywhere; a row out of place is far off.
        double difference = 0;
        // Samples arrive as char, which may be signed; going through uint8_t keeps 200 from being
        // read as -56 and spoiling the difference.
        for (size_t i = 0; i < encoded.samples.size(); ++i)
            difference += std::abs(static_cast<int>(decoded.pixels()[i]) -
                                   static_cast<int>(static_cast<uint8_t>(encoded.samples[i])));
        EXPECT_LT(difference / static_cast<double>(encoded.samples.size()), 4.0);
    }
}

TEST(HeicDecoder, opening_refuses_garbage_and_sizes_over_the_limit_before_decoding) {
    testing::TempFolder folder;
    std::vector<std::byte> heic = encode(folder.path(), 64, 48, false).heic;
    struct Case {
        std::string name;
        std::vector<std::byte> bytes;
        uint64_t max_pixels;
        std::string failure;
    };
    // The last case allows 64 * 48 - 1 = 3071 pixels for an image of 3072, one too few. The second
    // text begins with ftyp, where a real box has its four-byte length.
    const std::vector<Case> cases = {
        {"no bytes", {}, 1000000, "Invalid input: No 'ftyp' box"},
        {"not a HEIC", bytes_of("ftypheic but nothing else"), 1000000,
         "Invalid input: No 'ftyp' box"},
        {"over the limit", heic, 64 * 48 - 1,
         "image of 64x48 pixels exceeds the decoding limit of 3071 pixels"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        auto file = HeicFile::open(entry.bytes, entry.max_pixels);
        ASSERT_TRUE(file.is_error());
        EXPECT_EQ(file.error().text(), entry.failure);
    }
    // The limit is inclusive: exactly 3072 pixels are accepted.
    EXPECT_FALSE(HeicFile::open(heic, 64 * 48).is_error());
}

} // namespace
} // namespace pairwick
