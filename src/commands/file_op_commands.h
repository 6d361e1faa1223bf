#pragma once

#include <memory>
#include <string>
#include <vector>

#include "commands/command_args.h"
#include "tessil/json.h"
#include "tessil/result.h"
#include "tessil/runtime.h"

namespace pairwick {

struct AppState;

struct FileListArgs {
    std::vector<std::string> files;
    static constexpr std::tuple kKeys{ArgKey{"files", &FileListArgs::files}};
};

struct MoveFilesArgs {
    std::vector<std::string> files;
    std::string dest_dir;
    static constexpr std::tuple kKeys{ArgKey{"files", &MoveFilesArgs::files},
                                      ArgKey{"destDir", &MoveFilesArgs::dest_dir}};
};

namespace commands {

// To the Trash: scope check, journal header, the job, then the processed paths leave the last
// scan, all on the blocking pool. Replies FileOpResult.
tessil::Task<tessil::ErrorOr<tessil::Json>> delete_files(std::shared_ptr<AppState> state,
                                                         FileListArgs args);

// As delete_files, deleted for good.
tessil::Task<tessil::ErrorOr<tessil::Json>> delete_files_permanent(std::shared_ptr<AppState> state,
                                                                   FileListArgs args);

// "NO_DEST_DIR" unless `destDir` is a folder, then as delete_files with the move job.
tessil::Task<tessil::ErrorOr<tessil::Json>> move_files(std::shared_ptr<AppState> state,
                                                       MoveFilesArgs args);

} // namespace commands

} // namespace pairwick
