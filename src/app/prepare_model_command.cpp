#include "app/prepare_model_command.h"

#include <fmt/format.h>

#include "prepare_model/model_download.h"
#include "tessil/log.h"
#include "tessil/runtime.h"

namespace pairwick {

int run_prepare_model(std::optional<std::string> folder) {
    std::filesystem::path models =
        folder ? std::filesystem::path(*folder) : std::filesystem::path(kDevelopmentModelsDir);
    auto result = tessil::block_on(download_siglip_model(std::move(models)));
    if (result.is_error()) {
        tessil::log_error_line(fmt::format("prepare-model: {}", result.error().text()));
        return 1;
    }
    tessil::log_output_line(result.value());
    return 0;
}

} // namespace pairwick
