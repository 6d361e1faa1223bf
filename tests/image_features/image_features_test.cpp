#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "image_features/image_features.h"
#include "image_features/image_test_support.h"
#include "image_features/siglip_embedding.h"
#include "onnx_engine/siglip_test_models.h"

namespace pairwick {
namespace {

// Several images embedded together give each the vector it gets alone, whether the model runs
// them as one batch or refuses the batch; an image without input is left without a vector.
TEST(ImageFeatures, images_embedded_together_get_the_vectors_they_get_alone) {
    std::vector<MeasuredImage> images;
    for (const char* name : {"astronaut.png", "coffee.png", "chelsea.png"})
        images.push_back(measure_image(testing::load_sample(name)));
    images.insert(images.begin() + 1, MeasuredImage{.input_error = "no pixels"});
    std::vector<const MeasuredImage*> pointers;
    for (const MeasuredImage& image : images)
        pointers.push_back(&image);

    struct Case {
        const char* model;
        bool disables_batches;
    };
    for (const Case c : {Case{"thumb768.onnx", false}, Case{"thumb768_batch1.onnx", true}}) {
        batch_inference_disabled().store(false);
        auto engine = testing::engine_on(testing::test_model(c.model));
        const auto together = embed_measured_images(*engine, pointers);
        EXPECT_EQ(batch_inference_disabled().load(), c.disables_batches) << c.model;
        ASSERT_EQ(together.size(), images.size());
        for (size_t i = 0; i < images.size(); ++i)
            EXPECT_EQ(together[i], embed_measured_image(*engine, images[i])) << c.model << " " << i;
        EXPECT_FALSE(together[1]);
        EXPECT_TRUE(together[0]);
    }
    batch_inference_disabled().store(false);
}

} // namespace
} // namespace pairwick
