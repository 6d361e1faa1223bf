#pragma once

#include <filesystem>

namespace pairwick {

enum class DebugLogFiles { Remove, Keep };

// Tightens the data folder: removes video_debug.log(.bak) unless they are kept, sets the folder
// to 0700 and every regular file directly in it to 0600. Sub-folders and symbolic links are left
// alone; every failure is ignored.
void secure_data_dir(const std::filesystem::path& folder, DebugLogFiles debug_logs);

} // namespace pairwick
