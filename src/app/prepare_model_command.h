#pragma once

#include <optional>
#include <string>

namespace pairwick {

// The models folder `prepare-model` uses when none is given, relative to the current folder.
inline constexpr const char* kDevelopmentModelsDir = "native/models";

// `prepare-model [folder]`: downloads the model into the folder (kDevelopmentModelsDir when
// absent; an empty text is passed on unchanged). Prints the download's line on stdout and
// gives 0, or "prepare-model: {}" on stderr and 1. Opens no window and no catalogue.
int run_prepare_model(std::optional<std::string> folder);

} // namespace pairwick
