/*
 * Looks commands up by name and turns the named arguments of a call into typed values. Each reader
 * pulls its keys through the helpers of command_args.h and stops at the first error, so the order
 * of the reads decides which error a call with several bad arguments gets. Whether a value makes
 * sense, such as whether a path exists, is left to the commands.
 */
#include "commands/command_contract.h"

#include "commands/command_args.h"

namespace pairwick {

using tessil::ErrorOr;

// Walks the table from the front and returns a pointer into kCommands itself, which has static
// storage, so a caller may keep the pointer and must not free it.
const CommandInfo* find_command(std::string_view name) {
    for (const CommandInfo& info : kCommands) {
        if (info.name == name)
            return &info;
    }
    return nullptr;
}

ErrorOr<std::shared_ptr<AppState>> read_state_arg(const CommandCall& call,
                                                  const CommandHost& host) {
    // The shared_ptr keeps the state alive for the caller. A null one becomes an error here, so a
    // successful result is never null and callers can dereference it unchecked.
    auto state = host.app_state();
    if (!state)
        return tessil::Error(state_not_managed_text(call.command));
    return state;
}

ErrorOr<StartScanArgs> read_start_scan_args(const CommandCall& call) {
    auto path_a = TRY(read_string_arg(call, "pathA"));
    auto path_b = TRY(read_opt_string_arg(call, "pathB"));
    auto extra_paths = TRY(read_opt_string_list_arg(call, "extraPaths"));
    auto ref_paths = TRY(read_opt_string_list_arg(call, "refPaths"));
    auto scan_photos = TRY(read_bool_arg(call, "scanPhotos"));
    auto scan_videos = TRY(read_bool_arg(call, "scanVideos"));
    auto scan_audio = TRY(read_bool_arg(call, "scanAudio"));
    auto scan_docs = TRY(read_bool_arg(call, "scanDocs"));
    auto scan_others = TRY(read_bool_arg(call, "scanOthers"));
    auto threshold = TRY(read_f64_arg(call, "threshold"));
    // Filled by position, so this order must follow the fields of StartScanArgs. The five scan
    // flags are all bool: swapping two of them would still compile and would select the wrong
    // kinds of file.
    return StartScanArgs{std::move(path_a),     std::move(path_b),      std::move(extra_paths),
                         std::move(ref_paths),  std::move(scan_photos), std::move(scan_videos),
                         std::move(scan_audio), std::move(scan_docs),   std::move(scan_others),
                         std::move(threshold)};
}

ErrorOr<double> read_recluster_args(const CommandCall& call) {
    return read_f64_arg(call, "threshold");
}

ErrorOr<std::vector<std::string>> read_file_list_args(const CommandCall& call) {
    return read_string_list_arg(call, "files");
}

ErrorOr<MoveFilesArgs> read_move_files_args(const CommandCall& call) {
    auto files = TRY(read_string_list_arg(call, "files"));
    auto dest_dir = TRY(read_string_arg(call, "destDir"));
    return MoveFilesArgs{std::move(files), std::move(dest_dir)};
}

ErrorOr<std::string> read_path_args(const CommandCall& call) {
    return read_string_arg(call, "path");
}

ErrorOr<std::vector<std::string>> read_paths_args(const CommandCall& call) {
    return read_string_list_arg(call, "paths");
}

ErrorOr<DiscreteFrameArgs> read_discrete_frame_args(const CommandCall& call) {
    auto path = TRY(read_string_arg(call, "path"));
    auto index = TRY(read_count_arg(call, "index"));
    return DiscreteFrameArgs{std::move(path), std::move(index)};
}

ErrorOr<HlsStartArgs> read_hls_start_args(const CommandCall& call) {
    auto path = TRY(read_string_arg(call, "path"));
    auto width = TRY(read_i32_arg(call, "width"));
    return HlsStartArgs{std::move(path), std::move(width)};
}

ErrorOr<CompositeStreamArgs> read_composite_stream_args(const CommandCall& call) {
    auto paths = TRY(read_string_list_arg(call, "paths"));
    // This key and the ones after it stay std::optional. No default is chosen here, so the command
    // has to decide what an empty value means.
    auto cell_width = TRY(read_opt_i32_arg(call, "cellWidth"));
    auto cols = TRY(read_opt_count_arg(call, "cols"));
    auto ars = TRY(read_opt_f64_list_arg(call, "ars"));
    auto audio = TRY(read_opt_bool_arg(call, "audio"));
    auto muted = TRY(read_opt_bool_list_arg(call, "muted"));
    auto start_at = TRY(read_opt_f64_arg(call, "startAt"));
    auto bg = TRY(read_opt_string_arg(call, "bg"));
    return CompositeStreamArgs{std::move(paths),    std::move(cell_width), std::move(cols),
                               std::move(ars),      std::move(audio),      std::move(muted),
                               std::move(start_at), std::move(bg)};
}

// Reads the same first four keys, with the same types, as read_composite_stream_args; a change to
// one of them usually belongs in both.
ErrorOr<CompositeLayoutArgs> read_composite_layout_args(const CommandCall& call) {
    auto paths = TRY(read_string_list_arg(call, "paths"));
    auto cell_width = TRY(read_opt_i32_arg(call, "cellWidth"));
    auto cols = TRY(read_opt_count_arg(call, "cols"));
    auto ars = TRY(read_opt_f64_list_arg(call, "ars"));
    return CompositeLayoutArgs{std::move(paths), std::move(cell_width), std::move(cols),
                               std::move(ars)};
}

ErrorOr<std::string> read_frontend_log_args(const CommandCall& call) {
    return read_string_arg(call, "message");
}

} // namespace pairwick
