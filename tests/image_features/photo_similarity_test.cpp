/*
 * Checks, with real photos and a real model, that a copied photo can be recognised and an
 * unrelated one told apart. Each test writes JPEG or PNG variants of a sample into a temporary
 * folder, then reads them back through one path: decode upright, compute features, keep size,
 * vector and hash. Variants are compared with their original by cosine similarity and by differing
 * hash bits. One engine serves a whole test, so the vectors compared come from the same model.
 */
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "image_features/image_decoding.h"
#include "image_features/image_features.h"
#include "image_features/image_test_support.h"
#include "onnx_engine/siglip_test_models.h"
#include "support/temp_folder.h"

namespace pairwick {
namespace {

namespace fs = std::filesystem;
using vips::VImage;

struct Analysed {
    uint32_t width, height;
    std::vector<float> vector;
    DifferenceHash dhash;
};

// A failed decode is reported without stopping the test and yields a zero size and an empty
// vector, so callers carry on to their own checks.
Analysed analyse_file(SiglipEngine& engine, const fs::path& path) {
    auto decoded = decode_image_bytes_oriented(testing::file_bytes(path), DecodeSize::Analysis);
    EXPECT_FALSE(decoded.is_error()) << path << ": " << decoded.error().text();
    if (decoded.is_error())
        return {};
    ImageFeatures features = image_features(decoded.value().pixels, engine);
    EXPECT_TRUE(features.vectors.has_value());
    // The size comes from the decode result and not from the pixels, which may be reduced for
    // analysis.
    return Analysed{decoded.value().width, decoded.value().height,
                    features.vectors ? features.vectors->front() : std::vector<float>{},
                    features.dhash};
}

// The inverse of each orientation's transform: stored so that the tag turns it back upright.
VImage stored_for(const VImage& upright, int orientation) {
    // Tag 6 asks for a quarter turn clockwise, so the pixels are stored turned by 270 degrees: 270
    // + 90 = 360. Tag 8 is the mirror case. The other orientations are flips, a half turn or no
    // change, which undo themselves, so applying them once gives the stored form.
    switch (orientation) {
    case 6:
        return upright.rot(VIPS_ANGLE_D270);
    case 8:
        return upright.rot(VIPS_ANGLE_D90);
    default:
        return apply_orientation(upright, orientation);
    }
}

const char* const kPhotos[] = {"astronaut.png", "coffee.png", "motorcycle_left.png", "rocket.jpg",
                               "retina.jpg"};

// A JPEG whose EXIF Orientation tag is `orientation`.
void save_tagged_jpeg(const VImage& stored, int orientation, const fs::path& path) {
    // The tag goes on a copy because set() changes the image's metadata, and the caller's image
    // must stay untagged.
    VImage tagged = stored.copy();
    tagged.set("orientation", orientation);
    tagged.jpegsave(path.c_str(), VImage::option()->set("Q", 92));
}

TEST(PhotoSimilarity, copies_land_on_the_same_embedding_and_hash_and_unrelated_photos_do_not) {
    testing::TempFolder folder;
    auto engine = testing::engine_on(testing::test_model("thumb768.onnx"));
    std::map<std::string, Analysed> originals;
    for (const std::string name : kPhotos) {
        SCOPED_TRACE(name);
        // Made large enough for the 1280 pre-scale and the reduced-size JPEG decode to apply.
        const VImage photo = testing::load_sample(name).zoom(5, 5).copy_memory();
        const fs::path original = folder / (name + ".jpg");
        photo.jpegsave(original.c_str(), VImage::option()->set("Q", 92));
        const fs::path recompressed = folder / (name + ".q55.jpg");
        photo.jpegsave(recompressed.c_str(), VImage::option()->set("Q", 55));
        const fs::path resized = folder / (name + ".small.png");
        photo.resize(0.3).pngsave(resized.c_str());
        const fs::path rotated = folder / (name + ".rot.jpg");
        save_tagged_jpeg(stored_for(photo, 6), 6, rotated);

        const Analysed base = analyse_file(*engine, original);
        // The reported size must be that of the full photo, even though the analysis may work on
        // fewer pixels.
        EXPECT_EQ(base.width, static_cast<uint32_t>(photo.width()));
        EXPECT_EQ(base.height, static_cast<uint32_t>(photo.height()));
        for (const fs::path& copy : {recompressed, resized, rotated}) {
            SCOPED_TRACE(copy.filename().string());
            const Analysed other = analyse_file(*engine, copy);
            const double similarity = testing::cosine(base.vector, other.vector);
            const int bits = testing::hamming(base.dhash, other.dhash);
            EXPECT_GE(similarity, 0.995);
            EXPECT_LE(bits, 3);
        }
        // Sizes are checked apart from the loop because the resized copy rightly differs. The
        // rotated file is stored with its sides swapped, so equal sizes show that the tag was
        // applied.
        const Analysed turned = analyse_file(*engine, rotated);
        EXPECT_EQ(turned.width, base.width);
        EXPECT_EQ(turned.height, base.height);
        originals.emplace(name, base);
    }
    for (const auto& [a, first] : originals)
        for (const auto& [b, second] : originals) {
            // Names are unique and sorted, so this keeps one order of each pair and drops
            // self-comparison: five photos give 5 * 4 / 2 = 10 pairs.
            if (a >= b)
                continue;
            SCOPED_TRACE(a + " vs " + b);
            EXPECT_LE(testing::cosine(first.vector, second.vector), 0.7);
            EXPECT_GE(testing::hamming(first.dhash, second.dhash), 10);
        }
}

TEST(PhotoSimilarity, every_exif_orientation_decodes_upright) {
    testing::TempFolder folder;
    auto engine = testing::engine_on(testing::test_model("thumb768.onnx"));
    const VImage photo = testing::load_sample("chelsea.png"); // 451 x 300, landscape
    const fs::path plain = folder / "plain.jpg";
    photo.jpegsave(plain.c_str(), VImage::option()->set("Q", 95));
    const Analysed base = analyse_file(*engine, plain);
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE(orientation);
        const fs::path path = folder / fmt::format("o{}.jpg", orientation);
        save_tagged_jpeg(stored_for(photo, orientation), orientation, path);
        // Confirms that the tag reached the file; otherwise the upright checks below would not be
        // testing it.
        EXPECT_EQ(exif_orientation_of_file(path), static_cast<uint32_t>(orientation));
        const Analysed turned = analyse_file(*engine, path);
        // Tags 5 to 8 swap the sides, so those files are stored as 300 x 451 and must come back as
        // 451 x 300.
        EXPECT_EQ(turned.width, 451u);
        EXPECT_EQ(turned.height, 300u);
        EXPECT_GE(testing::cosine(base.vector, turned.vector), 0.99);
        EXPECT_LE(testing::hamming(base.dhash, turned.dhash), 3);
        // The file decoder reads the same tag.
        auto from_file = decode_image_file_oriented(path);
        ASSERT_FALSE(from_file.is_error()) << from_file.error().text();
        EXPECT_EQ(from_file.value().pixels.width(), 451);
        EXPECT_EQ(from_file.value().pixels.height(), 300);
    }
}

} // namespace
} // namespace pairwick
