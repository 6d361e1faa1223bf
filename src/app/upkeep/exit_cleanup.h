#pragma once

#include <filesystem>
#include <memory>

namespace pairwick {

// The clean-up every way out of the process runs: SIGKILL to every registered encoder (the
// registry is emptied, their permits return; a registry nobody used is not created), then the
// program's own temporary entries ("nx_poster", "nx_slideshow_", "nx_audio_", "nx_sample_",
// "nx_afp_"; folders with their content, links as links) are removed from the private
// temporary folder; last, the catalogue named by set_exit_catalogue is checkpointed, so that
// its file holds every committed page. Never fails, prints nothing, never ends the process.
void exit_cleanup();

// The catalogue exit_cleanup checkpoints; none until the setup sequence names it.
struct CatalogueDb;
void set_exit_catalogue(std::weak_ptr<CatalogueDb> db);

// The temporary-entry step alone, on a given folder.
void remove_program_temp_entries(const std::filesystem::path& temp_dir);

} // namespace pairwick
