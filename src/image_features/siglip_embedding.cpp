/*
 * Turns images into model input and embeds them, one image per run or a video's frames as one
 * batch. Frames are decoded and measured first, and those that pass go to the batch; when it
 * fails, the same frames are embedded again singly. A process-wide flag remembers a failed frame
 * batch, so later videos go straight to single runs. Exceptions from libvips end here as error
 * values or a dropped frame, except in the preprocessing step, whose callers catch them.
 */
#include "image_features/siglip_embedding.h"

#include <algorithm>
#include <system_error>

#include "image_features/image_decoding.h"

namespace pairwick {

using vips::VImage;

void siglip_preprocess(const VImage& image, std::vector<float>& values) {
    constexpr int kSide = static_cast<int>(kSiglipInputSide);
    const VImage rgb = to_rgb8(resize_exact(image, kSide, kSide, VIPS_KERNEL_CUBIC));
    const std::vector<uint8_t> pixels = pixel_bytes(rgb);
    const size_t plane = kSiglipInputSide * kSiglipInputSide;
    // Values already present stay in front, which lets a batch build up in one vector: the second
    // image starts at 150528.
    const size_t first = values.size();
    values.resize(first + kSiglipValuesPerImage);
    float* out = values.data() + first;
    // Interleaved bytes become separate planes of 50176 values. Pixel 1's blue is read from byte 5
    // and written to offset 100353; byte 0 maps to -1 and 255 to 1.
    for (size_t i = 0; i < plane; ++i) {
        for (size_t channel = 0; channel < 3; ++channel)
            out[channel * plane + i] =
                (static_cast<float>(pixels[i * 3 + channel]) / 255.0f - 0.5f) * 2.0f;
    }
}

tessil::ErrorOr<EmbeddingVector> siglip_embed_image(SiglipEngine& engine, const VImage& image) {
    std::vector<float> values;
    values.reserve(kSiglipValuesPerImage);
    try {
        siglip_preprocess(image, values);
    } catch (const vips::VError& error) {
        return tessil::Error(error.what());
    }
    return siglip_embed_input(engine, values);
}

tessil::ErrorOr<EmbeddingVector> siglip_embed_input(SiglipEngine& engine,
                                                    std::span<const float> input) {
    // A successful run must yield a vector here, because front() on an empty list is undefined.
    std::vector<EmbeddingVector> vectors = TRY(run_siglip_model(engine, input, 1));
    return std::move(vectors.front());
}

tessil::ErrorOr<std::vector<EmbeddingVector>>
embed_frames_one_by_one(SiglipEngine& engine, const std::vector<VImage>& images) {
    std::vector<EmbeddingVector> vectors;
    vectors.reserve(images.size());
    for (const VImage& image : images)
        vectors.push_back(TRY(siglip_embed_image(engine, image)));
    return vectors;
}

// Nothing in this file sets the flag back to false, so one failure lasts until the process ends.
std::atomic<bool>& batch_inference_disabled() {
    static std::atomic<bool> disabled{false};
    return disabled;
}

namespace {

constexpr char kBatchesOff[] = "the model takes no batches";

// A failure in preprocessing or in the model run sets the flag; either way the caller still has
// the images for single runs.
tessil::ErrorOr<std::vector<EmbeddingVector>> embed_frame_batch(SiglipEngine& engine,
                                                                const std::vector<VImage>& images) {
    // Checked first: no frame is made into input for a batch that would be refused.
    if (batch_inference_disabled().load())
        return tessil::Error(kBatchesOff);
    std::vector<float> values;
    values.reserve(images.size() * kSiglipValuesPerImage);
    try {
        for (const VImage& image : images)
            siglip_preprocess(image, values);
    } catch (const vips::VError& error) {
        batch_inference_disabled().store(true);
        return tessil::Error(error.what());
    }
    auto vectors = embed_batch_input(engine, values, images.size());
    if (vectors.is_error())
        batch_inference_disabled().store(true);
    return vectors;
}

} // namespace

// Neither reads nor sets the batch flag, so a direct caller is not refused after an earlier
// failure.
tessil::ErrorOr<std::vector<EmbeddingVector>>
embed_batch_input(SiglipEngine& engine, std::span<const float> values, size_t count) {
    return run_siglip_model(engine, values, count);
}

// Hashes and vectors may differ in number: if single runs fail at one frame, the vectors stay
// empty while the hashes and sharpness remain.
FrameFeatures siglip_embed_frames(std::shared_ptr<SiglipEngine> engine,
                                  const std::vector<std::filesystem::path>& frame_paths) {
    FrameFeatures features;
    std::vector<VImage> frames;
    for (const std::filesystem::path& path : frame_paths) {
        auto decoded = decode_image_file(path);
        if (!decoded.is_error()) {
            try {
                const VImage& pixels = decoded.value().pixels;
                const GreyMeasures grey = grey_measures(pixels);
                features.dhashes.push_back(grey.dhash);
                // The sharpest frame counts for the whole video: 0.2, 0.7 and 0.4 give 0.7.
                features.sharpness = std::max(features.sharpness, grey.sharpness);
                frames.push_back(pixels);
            } catch (const vips::VError&) {
            }
        }
        // Reached for undecodable frames too; the error_code form keeps a failed deletion from
        // throwing and stopping the loop.
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    if (frames.size() == 1) {
        auto vector = siglip_embed_image(*engine, frames.front());
        if (!vector.is_error())
            features.vectors.push_back(vector.release_value());
    } else if (frames.size() >= 2) {
        auto vectors = embed_frame_batch(*engine, frames);
        if (vectors.is_error())
            vectors = embed_frames_one_by_one(*engine, frames);
        if (!vectors.is_error())
            features.vectors = vectors.release_value();
    }
    engine.reset();
    return features;
}

} // namespace pairwick
