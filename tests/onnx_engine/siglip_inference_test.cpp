/*
 * Runs small models through run_siglip_model and compares the returned rows with vectors worked
 * out here from the same pixels. block_pattern makes the input, expected_vector repeats the
 * model's arithmetic on one image of it, and expect_near_vectors compares the two. The other tests
 * cover models whose outputs or batch size do not fit, and an output that has no length to divide
 * by.
 */
#include <cmath>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "onnx_engine/siglip_inference.h"
#include "onnx_engine/siglip_test_models.h"

namespace pairwick {
namespace {

// A [count, 3, 224, 224] input whose 14 x 14 blocks have distinct means.
std::vector<float> block_pattern(size_t count) {
    std::vector<float> values(count * kSiglipValuesPerImage);
    for (size_t n = 0; n < count; ++n)
        for (size_t c = 0; c < 3; ++c)
            for (size_t y = 0; y < 224; ++y)
                for (size_t x = 0; x < 224; ++x) {
                    // 224 / 14 = 16 blocks a side, so y = 30 and x = 45 fall in block 2 * 16 + 3 =
                    // 35. The ramp over x % 14 makes the pixels within a block differ, so sampling
                    // one pixel is not the same as averaging; its mean of 0.065 is equal in all
                    // blocks and drops out with the overall mean.
                    const size_t block = (y / 14) * 16 + x / 14;
                    values[((n * 3 + c) * 224 + y) * 224 + x] =
                        std::sin(static_cast<float>(block * 7 + c * 3 + n * 11)) * 0.5f +
                        0.01f * (x % 14);
                }
    return values;
}

// What the pooling stand-in computes: 14 x 14 block means minus their mean, normalised.
std::vector<float> expected_vector(const std::vector<float>& values, size_t image) {
    // Collects 3 * 16 * 16 = 768 values, channel by channel and then row by row, to match the
    // order of the model's output.
    std::vector<float> pooled;
    for (size_t c = 0; c < 3; ++c)
        for (size_t by = 0; by < 16; ++by)
            for (size_t bx = 0; bx < 16; ++bx) {
                double sum = 0;
                for (size_t y = 0; y < 14; ++y)
                    for (size_t x = 0; x < 14; ++x)
                        sum += values[((image * 3 + c) * 224 + by * 14 + y) * 224 + bx * 14 + x];
                pooled.push_back(static_cast<float>(sum / 196));
            }
    const float mean = std::accumulate(pooled.begin(), pooled.end(), 0.0f) / pooled.size();
    for (float& v : pooled)
        v -= mean;
    normalise_embedding(pooled);
    return pooled;
}

void expect_near_vectors(const std::vector<float>& actual, const std::vector<float>& expected) {
    // ASSERT leaves only this helper, which is enough to keep the loop from reading past the
    // shorter vector.
    ASSERT_EQ(actual.size(), expected.size());
    double dot = 0, length = 0;
    for (size_t i = 0; i < actual.size(); ++i) {
        EXPECT_NEAR(actual[i], expected[i], 1e-4) << "at " << i;
        dot += actual[i] * expected[i];
        length += actual[i] * actual[i];
    }
    // length is the squared length, which is also 1 for a unit vector; dot is then the cosine
    // between the two.
    EXPECT_NEAR(length, 1.0, 1e-5);
    EXPECT_GT(dot, 0.9999);
}

TEST(SiglipInference, takes_the_first_768_output_and_normalises_every_row) {
    auto engine = testing::engine_on(testing::test_model("thumb768.onnx"));
    const std::vector<float> input = block_pattern(3);
    auto vectors = run_siglip_model(*engine, input, 3);
    ASSERT_FALSE(vectors.is_error()) << vectors.error().text();
    ASSERT_EQ(vectors.value().size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        expect_near_vectors(vectors.value()[i], expected_vector(input, i));

    // Of two [n, 768] outputs the first is used (the second is its negation).
    auto twice = testing::engine_on(testing::test_model("thumb768_twice.onnx"));
    auto first = run_siglip_model(*twice, std::span(input).first(kSiglipValuesPerImage), 1);
    ASSERT_FALSE(first.is_error()) << first.error().text();
    // Taking the negated second output would turn the dot product to about -1 and fail.
    expect_near_vectors(first.value()[0], expected_vector(input, 0));
}

TEST(SiglipInference, rejects_models_without_a_float_768_output) {
    const std::vector<float> input = block_pattern(2);
    auto half = testing::engine_on(testing::test_model("thumb768_fp16.onnx"));
    auto one = run_siglip_model(*half, std::span(input).first(kSiglipValuesPerImage), 1);
    ASSERT_TRUE(one.is_error());
    EXPECT_EQ(one.error().text(),
              "Could not find pooler_output with shape [1, 768] in SigLIP outputs");
    auto two = run_siglip_model(*half, input, 2);
    ASSERT_TRUE(two.is_error());
    EXPECT_EQ(two.error().text(),
              "Could not find pooler_output with shape [2, 768] in SigLIP outputs");

    // A model with a fixed batch of one refuses a batch of two at run time.
    auto single = testing::engine_on(testing::test_model("thumb768_batch1.onnx"));
    auto refused = run_siglip_model(*single, input, 2);
    ASSERT_TRUE(refused.is_error());
    // The test asks only for some text here; the batch of one that follows shows that the model
    // itself works.
    EXPECT_FALSE(refused.error().text().empty());
    EXPECT_FALSE(
        run_siglip_model(*single, std::span(input).first(kSiglipValuesPerImage), 1).is_error());
}

TEST(SiglipInference, an_all_zero_output_stays_zero) {
    // Uniform pixels pool to equal values; minus their mean they are all zero.
    auto engine = testing::engine_on(testing::test_model("thumb768.onnx"));
    const std::vector<float> input(kSiglipValuesPerImage, 0.25f);
    auto vectors = run_siglip_model(*engine, input, 1);
    ASSERT_FALSE(vectors.is_error()) << vectors.error().text();
    // Dividing by a zero length would give NaN, which does not equal 0 and would fail here.
    for (float v : vectors.value()[0])
        EXPECT_EQ(v, 0.0f);

    std::vector<float> values = {3.0f, 4.0f};
    // The length is sqrt(9 + 16) = 5, so the values become 3 / 5 and 4 / 5.
    normalise_embedding(values);
    EXPECT_FLOAT_EQ(values[0], 0.6f);
    EXPECT_FLOAT_EQ(values[1], 0.8f);
}

} // namespace
} // namespace pairwick
