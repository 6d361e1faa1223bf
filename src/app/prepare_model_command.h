#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pairwick {

// The folder `prepare-model` downloads into: the one given (an empty text passed on unchanged),
// else the models folder the application reads (resolve_models_dir()), so that a plain
// `prepare-model` puts the model where the window and the harness look for it.
std::filesystem::path prepare_model_folder(const std::optional<std::string>& folder);

// `prepare-model [folder]`: downloads the model into prepare_model_folder(folder). Prints the
// download's line on stdout and gives 0, or "prepare-model: {}" on stderr and 1. Opens no window
// and no catalogue.
int run_prepare_model(std::optional<std::string> folder);

} // namespace pairwick
