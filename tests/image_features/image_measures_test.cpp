/*
 * Pins the numbers computed from pixels: the analysis size, the sharpness, the difference hash,
 * the upright turn and the model input. Most tests build tiny images from rows of grey values,
 * small enough for the expected result to be worked out by hand. The last test takes the whole
 * path from a sample photo through decoding to the measures and compares with fixed values. A
 * change in any step before the measures, such as scaling or grey conversion, can therefore show
 * up there even when the hand-made cases still pass.
 */
#include <vector>

#include <gtest/gtest.h>

#include "image_features/image_decoding.h"
#include "image_features/image_features.h"
#include "image_features/image_measures.h"
#include "image_features/image_test_support.h"

namespace pairwick {
namespace {

using Rows = std::vector<std::vector<uint8_t>>;

// The outer vector holds the rows, so pixels are addressed as [y][x], although the arguments come
// as width, then height.
Rows uniform(int width, int height, uint8_t value) {
    return Rows(height, std::vector<uint8_t>(width, value));
}

TEST(ImageMeasures, analysis_size_keeps_1280_and_rounds_halves_away) {
    struct Case {
        uint32_t width, height;
        PixelSize expected;
    };
    // The longer side is brought down to 1280 and the other follows in proportion: for 1281 x 100
    // it is 100 * 1280 / 1281 = 99.9, giving 100, and for 2561 x 3 it is 1.499, giving 1. A side
    // does not fall to zero: 4000 x 1 would give 0.32 but stays 1. Smaller images are not
    // enlarged.
    const Case cases[] = {
        {1280, 720, {1280, 720}},  {1281, 100, {1280, 100}},  {4000, 1, {1280, 1}},
        {4000, 3000, {1280, 960}}, {3000, 4000, {960, 1280}}, {100, 100, {100, 100}},
        {2561, 3, {1280, 1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(analysis_size(c.width, c.height), c.expected) << c.width << "x" << c.height;
}

TEST(ImageMeasures, sharpness_follows_the_laplacian_grid) {
    // A flat image has a Laplacian of zero everywhere and so no variance. With only two columns or
    // two rows no pixel has neighbours on all four sides, and the result must still be 0.
    EXPECT_EQ(grey_measures(testing::image_from_rows(uniform(50, 40, 128))).sharpness, 0.0);
    EXPECT_EQ(grey_measures(testing::image_from_rows(uniform(2, 100, 7))).sharpness, 0.0);
    EXPECT_EQ(grey_measures(testing::image_from_rows(uniform(100, 2, 7))).sharpness, 0.0);

    // 3 x 3: only the centre has a Laplacian (-400); all nine pixels fall into cell (3, 3).
    Rows spot = uniform(3, 3, 0);
    // The centre has four zero neighbours, so its Laplacian is 0 - 4 * 100 = -400. The eight
    // border pixels count as zero but still belong to the nine: the mean of squares is 17777.8,
    // the squared mean 1975.3, and the variance about 15802.5.
    spot[1][1] = 100;
    const double mean = -400.0 / 9;
    EXPECT_NEAR(grey_measures(testing::image_from_rows(spot)).sharpness, 160000.0 / 9 - mean * mean,
                1e-9);

    // A checkerboard is sharper than its blurred copy.
    Rows board = uniform(64, 64, 0);
    // Halving the coordinates before the parity test makes squares of 2 x 2 pixels.
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            board[y][x] = ((x / 2 + y / 2) % 2) ? 255 : 0;
    const vips::VImage sharp = testing::image_from_rows(board);
    EXPECT_GT(grey_measures(sharp).sharpness, 2 * grey_measures(sharp.gaussblur(2.0)).sharpness);
}

TEST(ImageMeasures, difference_hash_compares_right_neighbours) {
    // Nine columns give eight neighbour pairs in a row, and eight rows give 64 bits. The ramp
    // rises at each step, so every bit is set; its largest value is 8 * 25 + 7 = 207, which fits a
    // byte.
    Rows ramp = uniform(9, 8, 0);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 9; ++x)
            ramp[y][x] = static_cast<uint8_t>(x * 25 + y);
    EXPECT_EQ(grey_measures(testing::image_from_rows(ramp)).dhash,
              (DifferenceHash{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // Equal neighbours leave the bit clear: only a strict rise to the right sets it.
    EXPECT_EQ(grey_measures(testing::image_from_rows(uniform(40, 30, 90))).dhash, DifferenceHash{});

    // Row 0 rises only between pixels 0 and 1 (bit 0x80); row 7 only between 7 and 8 (bit 0x01).
    Rows steps = uniform(9, 8, 100);
    steps[0][0] = 10;
    steps[7][8] = 200;
    EXPECT_EQ(grey_measures(testing::image_from_rows(steps)).dhash,
              (DifferenceHash{0x80, 0, 0, 0, 0, 0, 0, 0x01}));
}

TEST(ImageMeasures, orientation_values_turn_the_stored_pixels_upright) {
    // Two rows of three different values, so that each turn or mirror image gives a different
    // result and the quarter turns also change the shape.
    const Rows stored = {{1, 2, 3}, {4, 5, 6}};
    struct Case {
        uint32_t orientation;
        Rows upright;
    };
    // Values 1 to 8 are the EXIF orientations; 0 and 9 lie outside that range and must leave the
    // image alone. For 6 the left column read upwards, 4 then 1, becomes the top row.
    const Case cases[] = {
        {0, {{1, 2, 3}, {4, 5, 6}}},   {1, {{1, 2, 3}, {4, 5, 6}}},   {2, {{3, 2, 1}, {6, 5, 4}}},
        {3, {{6, 5, 4}, {3, 2, 1}}},   {4, {{4, 5, 6}, {1, 2, 3}}},   {5, {{1, 4}, {2, 5}, {3, 6}}},
        {6, {{4, 1}, {5, 2}, {6, 3}}}, {7, {{6, 3}, {5, 2}, {4, 1}}}, {8, {{3, 6}, {2, 5}, {1, 4}}},
        {9, {{1, 2, 3}, {4, 5, 6}}},
    };
    for (const Case& c : cases) {
        const vips::VImage turned =
            apply_orientation(testing::image_from_rows(stored), c.orientation);
        EXPECT_EQ(pixel_bytes(turned), pixel_bytes(testing::image_from_rows(c.upright)))
            << "orientation " << c.orientation;
        // The bytes alone carry no shape: 3 x 2 and 2 x 3 images can have the same six bytes, so
        // the width is checked too.
        EXPECT_EQ(turned.width(), static_cast<int>(c.upright.front().size()));
    }
}

// Stored catalogues hold these measures: analysing the same photo again must give the same
// sharpness and hash, and the same model input, whatever way the pixels are computed.
TEST(ImageMeasures, sample_photos_keep_the_measures_that_catalogues_hold) {
    struct Case {
        const char* name;
        double sharpness;
        DifferenceHash dhash;
        double input_sum;
    };
    const Case cases[] = {
        {"astronaut.png",
         2729.0525717996061,
         {0xcd, 0xcd, 0x99, 0x1d, 0x89, 0x10, 0x93, 0xa3},
         -15205.9193},
        {"camera.png",
         3882.9555750750005,
         {0x18, 0x1c, 0x3e, 0x7f, 0x7c, 0x74, 0xec, 0xec},
         1859.65021},
        {"hubble_deep_field.jpg",
         677.9235679053952,
         {0x60, 0xc2, 0xc2, 0xa4, 0x35, 0x54, 0x60, 0x58},
         -127914.817},
        {"rocket.jpg",
         2840.2156651244636,
         {0xe0, 0xc0, 0xc0, 0x90, 0x90, 0x90, 0x90, 0xd1},
         -73448.3217},
    };
    // The photos are decoded at analysis size, so the pinned values depend on the scaling as well
    // as on the measuring.
    for (const Case& c : cases) {
        auto decoded =
            decode_image_file_oriented(testing::sample_photo(c.name), DecodeSize::Analysis);
        ASSERT_FALSE(decoded.is_error()) << c.name;
        const MeasuredImage measured = measure_image(decoded.value().pixels);
        // Only a few units in the last place are allowed, unlike the model input below, whose sum
        // is compared with a tolerance of 0.001.
        EXPECT_DOUBLE_EQ(measured.sharpness, c.sharpness) << c.name;
        EXPECT_EQ(measured.dhash, c.dhash) << c.name;
        double sum = 0;
        // One sum stands in for the whole input tensor. It is added up in double so that rounding
        // over many floats stays well below the tolerance.
        for (float value : measured.input)
            sum += value;
        EXPECT_NEAR(sum, c.input_sum, 1e-3) << c.name;
    }
}

} // namespace
} // namespace pairwick
