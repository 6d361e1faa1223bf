#pragma once

#include <filesystem>

namespace pairwick {

// Removes, as single files, the entries of the temporary folder left by an earlier run whose
// names begin with "nx_hls_", "nx_sample_" or "nx_afp_". Folders stay (the HLS transcode folders
// are served by the media server); failures are ignored.
void sweep_temp_files(const std::filesystem::path& temp_dir);

} // namespace pairwick
