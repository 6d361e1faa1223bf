#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tessil/json.h"
#include "tessil/result.h"
#include "tessil/runtime.h"

namespace pairwick {

struct AppState;

enum class DeleteMode { Trash, Permanent };

// `delete_files` (Trash) and `delete_files_permanent`: scope check, journal header, the job on
// the blocking pool, then the processed paths leave the last scan. Replies FileOpResult.
tessil::Task<tessil::ErrorOr<tessil::Json>> delete_files_command(std::shared_ptr<AppState> state,
                                                                 std::vector<std::string> files,
                                                                 DeleteMode mode);

// `move_files`: "NO_DEST_DIR" unless `dest_dir` is a folder, then as above with the move job.
tessil::Task<tessil::ErrorOr<tessil::Json>> move_files_command(std::shared_ptr<AppState> state,
                                                               std::vector<std::string> files,
                                                               std::string dest_dir);

// Drops the processed paths from the last scan; a poisoned or empty slot is left as it is.
void forget_paths_in_last_scan(AppState& state, const std::vector<std::string>& processed);

} // namespace pairwick
