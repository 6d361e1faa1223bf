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
    return resize_exact(image, static_cast<int>(target.width), static_cast<int>(target.height),
                        VIPS_KERNEL_LINEAR)
        .copy_memory();
}

ImageFeatures image_features(const VImage& image, SiglipEngine& engine) {
    ImageFeatures features;
    VImage scaled = image;
    try {
        scaled = scaled_for_analysis(image);
        features.sharpness = laplacian_sharpness(scaled);
        features.dhash = difference_hash(scaled);
    } catch (const vips::VError&) {
        // The pixels are already in memory; only an allocation failure lands here.
        features.sharpness = 0;
        features.dhash = {};
    }

    auto vector = siglip_embed_image(engine, scaled);
    if (vector.is_error()) {
        tessil::log_error_line(
            fmt::format("[vectorize] SigLIP: {} — повтор", vector.error().text()));
        vector = siglip_embed_image(engine, scaled);
        if (vector.is_error()) {
            tessil::log_error_line(fmt::format(
                "[vectorize] SigLIP: {} — файл останется без вектора", vector.error().text()));
            return features;
        }
    }
    features.vectors = std::vector<EmbeddingVector>{vector.release_value()};
    return features;
}

} // namespace pairwick
