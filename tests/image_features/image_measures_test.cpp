#include <vector>

#include <gtest/gtest.h>

#include "image_features/image_decoding.h"
#include "image_features/image_measures.h"
#include "image_features/image_test_support.h"

namespace pairwick {
namespace {

using Rows = std::vector<std::vector<uint8_t>>;

Rows uniform(int width, int height, uint8_t value) {
    return Rows(height, std::vector<uint8_t>(width, value));
}

TEST(ImageMeasures, analysis_size_keeps_1280_and_rounds_halves_away) {
    struct Case {
        uint32_t width, height;
        PixelSize expected;
    };
    const Case cases[] = {
        {1280, 720, {1280, 720}},  {1281, 100, {1280, 100}},  {4000, 1, {1280, 1}},
        {4000, 3000, {1280, 960}}, {3000, 4000, {960, 1280}}, {100, 100, {100, 100}},
        {2561, 3, {1280, 1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(analysis_size(c.width, c.height), c.expected) << c.width << "x" << c.height;
}

TEST(ImageMeasures, sharpness_follows_the_laplacian_grid) {
    EXPECT_EQ(laplacian_sharpness(testing::image_from_rows(uniform(50, 40, 128))), 0.0);
    EXPECT_EQ(laplacian_sharpness(testing::image_from_rows(uniform(2, 100, 7))), 0.0);
    EXPECT_EQ(laplacian_sharpness(testing::image_from_rows(uniform(100, 2, 7))), 0.0);

    // 3 x 3: only the centre has a Laplacian (-400); all nine pixels fall into cell (3, 3).
    Rows spot = uniform(3, 3, 0);
    spot[1][1] = 100;
    const double mean = -400.0 / 9;
    EXPECT_NEAR(laplacian_sharpness(testing::image_from_rows(spot)), 160000.0 / 9 - mean * mean,
                1e-9);

    // A checkerboard is sharper than its blurred copy.
    Rows board = uniform(64, 64, 0);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            board[y][x] = ((x / 2 + y / 2) % 2) ? 255 : 0;
    const vips::VImage sharp = testing::image_from_rows(board);
    EXPECT_GT(laplacian_sharpness(sharp), 2 * laplacian_sharpness(sharp.gaussblur(2.0)));
}

TEST(ImageMeasures, difference_hash_compares_right_neighbours) {
    Rows ramp = uniform(9, 8, 0);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 9; ++x)
            ramp[y][x] = static_cast<uint8_t>(x * 25 + y);
    EXPECT_EQ(difference_hash(testing::image_from_rows(ramp)),
              (DifferenceHash{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(difference_hash(testing::image_from_rows(uniform(40, 30, 90))), DifferenceHash{});

    // Row 0 rises only between pixels 0 and 1 (bit 0x80); row 7 only between 7 and 8 (bit 0x01).
    Rows steps = uniform(9, 8, 100);
    steps[0][0] = 10;
    steps[7][8] = 200;
    EXPECT_EQ(difference_hash(testing::image_from_rows(steps)),
              (DifferenceHash{0x80, 0, 0, 0, 0, 0, 0, 0x01}));
}

TEST(ImageMeasures, orientation_values_turn_the_stored_pixels_upright) {
    const Rows stored = {{1, 2, 3}, {4, 5, 6}};
    struct Case {
        uint32_t orientation;
        Rows upright;
    };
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
        EXPECT_EQ(turned.width(), static_cast<int>(c.upright.front().size()));
    }
}

} // namespace
} // namespace pairwick
