/*
 * Turns a decoded image into its measures and its embedding vector in two stages: pixel work that
 * needs no model, then the model run. The stages meet in MeasuredImage, whose empty input tells
 * the second stage that the first could not make one. Several images can share one model run; what
 * such runs have shown is kept in the engine, so it carries over from call to call. Failures come
 * out as zero measures or an absent vector.
 */
#include "image_features/image_features.h"

#include <fmt/format.h>

#include "image_features/image_decoding.h"
#include "image_features/siglip_embedding.h"
#include "tessil/log.h"

namespace pairwick {

using vips::VImage;

VImage scaled_for_analysis(const VImage& image) {
    const PixelSize target =
        analysis_size(static_cast<uint32_t>(image.width()), static_cast<uint32_t>(image.height()));
    if (static_cast<int>(target.width) == image.width() &&
        static_cast<int>(target.height) == image.height())
        return image;
    // libvips evaluates lazily, so the copy renders the resize once instead of again for each
    // later reader. A 4000 x 3000 image becomes 1280 x 960 here.
    return resize_exact(image, static_cast<int>(target.width), static_cast<int>(target.height),
                        VIPS_KERNEL_LINEAR)
        .copy_memory();
}

MeasuredImage measure_image(const VImage& image) {
    MeasuredImage measured;
    // Starts as the unscaled image, so the model input can still be tried when the scaling throws.
    VImage scaled = image;
    try {
        scaled = scaled_for_analysis(image);
        const GreyMeasures grey = grey_measures(scaled);
        measured.sharpness = grey.sharpness;
        measured.dhash = grey.dhash;
    } catch (const vips::VError&) {
        // The pixels are already in memory; only an allocation failure lands here.
        measured.sharpness = 0;
        measured.dhash = {};
    }
    measured.input.reserve(kSiglipValuesPerImage);
    try {
        siglip_preprocess(scaled, measured.input);
    } catch (const vips::VError& error) {
        // Drops any values written before the failure: a non-empty input is taken as complete by
        // embed_measured_image.
        measured.input.clear();
        measured.input_error = error.what();
    }
    return measured;
}

std::optional<std::vector<EmbeddingVector>> embed_measured_image(SiglipEngine& engine,
                                                                 const MeasuredImage& measured) {
    // With an empty input both tries return the stored reason without reaching the engine.
    auto embed = [&]() -> tessil::ErrorOr<EmbeddingVector> {
        if (measured.input.empty())
            return tessil::Error(measured.input_error);
        return siglip_embed_input(engine, measured.input);
    };
    auto vector = embed();
    if (vector.is_error()) {
        tessil::log_error_line(
            fmt::format("[vectorize] SigLIP: {} — повтор", vector.error().text()));
        vector = embed();
        if (vector.is_error()) {
            tessil::log_error_line(fmt::format(
                "[vectorize] SigLIP: {} — файл останется без вектора", vector.error().text()));
            return std::nullopt;
        }
    }
    return std::vector<EmbeddingVector>{vector.release_value()};
}

namespace {

// The engine's first run of several photos: each is embedded alone too and keeps that vector,
// and the engine learns whether its runs agree with single runs. A single run that failed
// teaches nothing.
void learn_batch_agreement(SiglipEngine& engine, std::span<const MeasuredImage* const> images,
                           std::span<const size_t> batch,
                           std::vector<std::optional<std::vector<EmbeddingVector>>>& vectors) {
    bool differs = false;
    bool complete = true;
    for (size_t i : batch) {
        std::optional<std::vector<EmbeddingVector>> alone =
            embed_measured_image(engine, *images[i]);
        // Reads vectors[i] unchecked: the caller has filled the entry of each index in the batch.
        if (alone)
            differs = differs || *alone != *vectors[i];
        else
            complete = false;
        // A failed single run leaves the entry absent, so the caller's last loop tries that photo
        // again.
        vectors[i] = std::move(alone);
    }
    // One difference settles the matter even if another single run failed, while Same needs them
    // all. With one equal and one failed photo the engine stays at Unknown, and a later batch is
    // compared again.
    if (differs)
        engine.set_batch_agreement(BatchAgreement::Differs);
    else if (complete)
        engine.set_batch_agreement(BatchAgreement::Same);
}

} // namespace

std::vector<std::optional<std::vector<EmbeddingVector>>>
embed_measured_images(SiglipEngine& engine, std::span<const MeasuredImage* const> images) {
    std::vector<std::optional<std::vector<EmbeddingVector>>> vectors(images.size());
    // Positions in `images`, not photos: with inputs at 0 and 2 it holds {0, 2}, and result 1 of
    // the run goes to vectors[2].
    std::vector<size_t> batch;
    for (size_t i = 0; i < images.size(); ++i) {
        if (!images[i]->input.empty())
            batch.push_back(i);
    }
    // A photo's vector must not depend on the photos it happened to be run with.
    const BatchAgreement agreement = engine.batch_agreement();
    bool run_failed = false;
    if (batch.size() >= 2 &&
        (agreement == BatchAgreement::Unknown || agreement == BatchAgreement::Same)) {
        std::vector<float> values;
        values.reserve(batch.size() * kSiglipValuesPerImage);
        for (size_t i : batch)
            values.insert(values.end(), images[i]->input.begin(), images[i]->input.end());
        auto run = embed_batch_input(engine, values, batch.size());
        if (!run.is_error()) {
            for (size_t k = 0; k < batch.size(); ++k)
                vectors[batch[k]] = std::vector<EmbeddingVector>{std::move(run.value()[k])};
            // Asked again rather than taken from `agreement`, as another thread sharing the engine
            // may have settled it during the run.
            if (engine.batch_agreement() == BatchAgreement::Unknown)
                learn_batch_agreement(engine, images, batch, vectors);
        } else {
            run_failed = true;
        }
    }
    bool embedded_alone = false;
    for (size_t i = 0; i < images.size(); ++i) {
        // Takes up whatever is still absent: photos without an input, a failed or skipped run, and
        // failed single runs of the comparison.
        if (!vectors[i]) {
            vectors[i] = embed_measured_image(engine, *images[i]);
            embedded_alone = embedded_alone || vectors[i].has_value();
        }
    }
    // A run that failed where single runs work is the model refusing batches; a failure that
    // single runs share (no session) teaches nothing.
    if (run_failed && embedded_alone)
        engine.set_batch_agreement(BatchAgreement::Refused);
    return vectors;
}

ImageFeatures image_features(const VImage& image, SiglipEngine& engine) {
    const MeasuredImage measured = measure_image(image);
    return ImageFeatures{.dhash = measured.dhash,
                         .sharpness = measured.sharpness,
                         .vectors = embed_measured_image(engine, measured)};
}

} // namespace pairwick
