#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>

#include <gtest/gtest.h>

#include "onnx_engine/siglip_engine.h"

namespace pairwick::testing {

// The models that scripts/make-test-models generated for this build tree (CTest runs it first).
inline std::filesystem::path test_model(std::string_view name) {
    const char* folder = std::getenv("PAIRWICK_TEST_MODELS");
    std::filesystem::path path =
        std::filesystem::path(folder ? folder : PAIRWICK_BINARY_DIR "/test-models") / name;
    EXPECT_TRUE(std::filesystem::exists(path))
        << path << " is missing: run scripts/make-test-models " << path.parent_path();
    return path;
}

// An engine on a model that is below the size check (the small stand-ins) but taken as
// available, so that the real loading and inference code runs on it.
inline std::shared_ptr<SiglipEngine> engine_on(const std::filesystem::path& model, size_t slots = 1,
                                               unsigned intra_threads = 1) {
    return std::make_shared<SiglipEngine>(model, slots, intra_threads, true);
}

} // namespace pairwick::testing
