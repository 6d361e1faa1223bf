#pragma once

#include <filesystem>

namespace pairwick {

// The clean-up every way out of the process runs: SIGKILL to every registered encoder (the
// registry is emptied, their permits return; a registry nobody used is not created), then the
// program's own temporary entries ("nx_poster", "nx_slideshow_", "nx_audio_", "nx_sample_",
// "nx_afp_"; folders with their content, links as links) are removed from the private
// temporary folder. Never fails, prints nothing, never ends the process.
void exit_cleanup();

// The temporary-entry step alone, on a given folder.
void remove_program_temp_entries(const std::filesystem::path& temp_dir);

} // namespace pairwick
