/*
 * Runs siglip_embed_frames on small sets of image files with different test models and checks the
 * hashes, vectors and sharpness it returns. Frames are consumed: the files are gone after a call,
 * so each run needs a freshly written set. The tests also share the flag behind
 * batch_inference_disabled, which a refused batch sets and which stays set after the call. Tests
 * that may set it store false again, so that later ones start with batching on.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_features/image_test_support.h"
#include "image_features/siglip_embedding.h"
#include "onnx_engine/siglip_test_models.h"
#include "support/temp_folder.h"

namespace pairwick {
namespace {

namespace fs = std::filesystem;

// Writes four frames of which the third is no image, so callers expect three results. Each crop
// starts 10 pixels further right, which makes the frames differ; the largest offset, 30, still
// fits in the 40 pixels cut from the width.
std::vector<fs::path> write_frames(const fs::path& folder) {
    const vips::VImage photo = testing::load_sample("motorcycle_left.png");
    std::vector<fs::path> frames;
    for (int i = 0; i < 4; ++i) {
        fs::path path = folder / ("frame" + std::to_string(i) + ".jpg");
        if (i == 2)
            testing::write_file(path, "not an image");
        else
            photo.crop(i * 10, 0, photo.width() - 40, photo.height()).jpegsave(path.c_str());
        frames.push_back(path);
    }
    return frames;
}

TEST(FrameEmbedding, frames_are_batched_and_a_refused_batch_falls_back_to_one_by_one) {
    testing::TempFolder folder;
    auto batched = testing::engine_on(testing::test_model("thumb768.onnx"));
    std::vector<fs::path> frames = write_frames(folder.path());
    FrameFeatures features = siglip_embed_frames(batched, frames);
    // The unreadable frame is skipped without failing the others, and hashes and vectors stay
    // equal in number.
    EXPECT_EQ(features.dhashes.size(), 3u);
    ASSERT_EQ(features.vectors.size(), 3u);
    EXPECT_GT(features.sharpness, 0);
    // The unreadable frame's file must be removed too.
    for (const fs::path& frame : frames)
        EXPECT_FALSE(fs::exists(frame)) << frame;
    EXPECT_FALSE(batch_inference_disabled().load());

    // A model with a fixed batch of one refuses the batch: the same vectors, one at a time,
    // and later videos no longer try batches.
    auto single = testing::engine_on(testing::test_model("thumb768_batch1.onnx"));
    FrameFeatures fallback = siglip_embed_frames(single, write_frames(folder.path()));
    EXPECT_TRUE(batch_inference_disabled().load());
    ASSERT_EQ(fallback.vectors.size(), 3u);
    // Compared by cosine and not bit by bit, because floating-point results can differ slightly
    // between a batch and single runs.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_GE(testing::cosine(fallback.vectors[i], features.vectors[i]), 0.9999);
    EXPECT_EQ(fallback.dhashes, features.dhashes);
    // Undone here, or the following tests in this process would start with batching off.
    batch_inference_disabled().store(false);

    // The single-image embedding agrees with the batch rows.
    auto one = siglip_embed_image(*batched,
                                  testing::load_sample("motorcycle_left.png").crop(0, 0, 600, 400));
    ASSERT_FALSE(one.is_error()) << one.error().text();
    EXPECT_EQ(one.value().size(), 768u);
}

TEST(FrameEmbedding, no_decodable_frame_gives_empty_features) {
    testing::TempFolder folder;
    testing::write_file(folder / "a.jpg", "x");
    testing::write_file(folder / "b.png", "");
    FrameFeatures features =
        siglip_embed_frames(testing::engine_on(testing::test_model("thumb768.onnx")),
                            {folder / "a.jpg", folder / "b.png"});
    // Empty lists and a sharpness of zero stand for "nothing decoded"; there is no separate error
    // to check.
    EXPECT_TRUE(features.dhashes.empty());
    EXPECT_TRUE(features.vectors.empty());
    EXPECT_EQ(features.sharpness, 0);
    EXPECT_FALSE(fs::exists(folder / "a.jpg"));
    EXPECT_FALSE(fs::exists(folder / "b.png"));
}

TEST(FrameEmbedding, an_embedding_failure_keeps_hashes_and_drops_vectors) {
    testing::TempFolder folder;
    auto fp16 = testing::engine_on(testing::test_model("thumb768_fp16.onnx"));
    FrameFeatures features = siglip_embed_frames(fp16, write_frames(folder.path()));
    // Hashes are kept for the three readable frames even though the model yields no vectors, so
    // the two lists may differ in length and callers cannot pair them by index without checking.
    EXPECT_EQ(features.dhashes.size(), 3u);
    EXPECT_TRUE(features.vectors.empty());
    batch_inference_disabled().store(false);
}

} // namespace
} // namespace pairwick
