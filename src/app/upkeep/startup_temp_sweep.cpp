#include "app/upkeep/startup_temp_sweep.h"

#include <array>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace pairwick {

namespace fs = std::filesystem;

void sweep_temp_files(const fs::path& temp_dir) {
    constexpr std::array<std::string_view, 3> kPrefixes = {"nx_hls_", "nx_sample_", "nx_afp_"};
    std::error_code error;
    fs::directory_iterator listing(temp_dir, error);
    if (error)
        return;
    for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        auto name = it->path().filename().string();
        for (auto prefix : kPrefixes) {
            if (name.starts_with(prefix)) {
                // unlink never removes a folder, whatever its content.
                ::unlink(it->path().c_str());
                break;
            }
        }
    }
}

} // namespace pairwick
