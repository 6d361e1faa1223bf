#pragma once

#include <filesystem>

namespace pairwick {

// The folder of the model files: <exe>/../share/pairwick/models in an installed tree, else
// <exe>/models (a build tree); ./models when the executable's own path cannot be read.
std::filesystem::path resolve_models_dir();

} // namespace pairwick
