/*
 * Locates the model folder from the running executable, so that the current directory matters only
 * when that path is unavailable.
 */
#include "app/models_dir.h"

#include <system_error>

#include "platform/product.h"

namespace pairwick {

std::filesystem::path resolve_models_dir() {
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !exe.is_absolute())
        return "./models";
    auto exe_dir = exe.parent_path();
    // An executable at /opt/p/bin/app gives /opt/p/share, then the program name, then models.
    auto installed = exe_dir.parent_path() / "share" / kProgramName / "models";
    if (std::filesystem::is_directory(installed, error))
        return installed;
    return exe_dir / "models";
}

} // namespace pairwick
