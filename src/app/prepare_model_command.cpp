/*
 * Runs the model download as a plain command, turning its result into one output line and an exit
 * status.
 */
#include "app/prepare_model_command.h"

#include <fmt/format.h>

#include "app/models_dir.h"
#include "prepare_model/model_download.h"
#include "tessil/log.h"
#include "tessil/runtime.h"

namespace pairwick {

std::filesystem::path prepare_model_folder(const std::optional<std::string>& folder) {
    return folder ? std::filesystem::path(*folder) : resolve_models_dir();
}

int run_prepare_model(std::optional<std::string> folder) {
    // Holds the calling thread until the download has ended, so the status returned below is final
    // and no window event loop is needed.
    auto result = tessil::block_on(download_siglip_model(prepare_model_folder(folder)));
    if (result.is_error()) {
        tessil::log_error_line(fmt::format("prepare-model: {}", result.error().text()));
        return 1;
    }
    tessil::log_output_line(result.value());
    return 0;
}

} // namespace pairwick
