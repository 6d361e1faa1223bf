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
// them as one batch, refuses the batch, or gives an image in a batch another vector than alone
// (then the engine runs images one by one from its first batch on); an image without input is
// left without a vector. Photo runs never switch off the batches of video frames.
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
        BatchAgreement agreement;
    };
    for (const Case c : {Case{"thumb768.onnx", false, BatchAgreement::Same},
                         Case{"thumb768_batch1.onnx", false, BatchAgreement::Refused},
                         Case{"thumb768_batchmix.onnx", false, BatchAgreement::Differs}}) {
        batch_inference_disabled().store(false);
        auto engine = testing::engine_on(testing::test_model(c.model));
        // The second call runs on what the first one taught the engine.
        for (int call = 0; call < 2; ++call) {
            const auto together = embed_measured_images(*engine, pointers);
            EXPECT_EQ(batch_inference_disabled().load(), c.disables_batches) << c.model;
            EXPECT_EQ(engine->batch_agreement(), c.agreement) << c.model;
            ASSERT_EQ(together.size(), images.size());
            for (size_t i = 0; i < images.size(); ++i)
                EXPECT_EQ(together[i], embed_measured_image(*engine, images[i]))
                    << c.model << " " << call << " " << i;
            EXPECT_FALSE(together[1]);
            EXPECT_TRUE(together[0]);
        }
    }

    // Without a session single runs fail too: nothing is learnt, frame batches stay on.
    auto sessionless = std::make_shared<SiglipEngine>("/nonexistent/model.onnx", 1, 1, true);
    ::testing::internal::CaptureStderr();
    const auto none = embed_measured_images(*sessionless, pointers);
    ::testing::internal::GetCapturedStderr();
    for (const auto& vector : none)
        EXPECT_FALSE(vector);
    EXPECT_EQ(sessionless->batch_agreement(), BatchAgreement::Unknown);
    EXPECT_FALSE(batch_inference_disabled().load());
    batch_inference_disabled().store(false);
}

} // namespace
} // namespace pairwick
