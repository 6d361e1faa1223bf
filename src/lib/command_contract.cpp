/*
 * Looks up commands by name and turns a call's payload into typed arguments before a command acts
 * on them. Each struct is filled field by field, and TRY leaves at the first error, so a caller
 * gets either a complete struct or one error. The key strings must match what the sender of the
 * call uses, whereas the struct's field names matter only to native code.
 */
#include "lib/command_contract.h"

#include "lib/command_args.h"

namespace pairwick {

using tessil::ErrorOr;

// The comparison is exact, including case. The result points into kCommands, so the caller must
// not free it; an unknown name gives null.
const CommandInfo* find_command(std::string_view name) {
    for (const CommandInfo& info : kCommands) {
        if (info.name == name)
            return &info;
    }
    return nullptr;
}

// The returned shared pointer keeps the state alive while the command holds it, even if the host
// lets go of its own.
ErrorOr<std::shared_ptr<AppState>> read_state_arg(const CommandCall& call,
                                                  const CommandHost& host) {
    auto state = host.app_state();
    if (!state)
        return tessil::Error(state_not_managed_text(call.command));
    return state;
}

// The reading order decides which error is reported: with both pathA and threshold bad, only
// pathA's is returned.
ErrorOr<StartScanArgs> read_start_scan_args(const CommandCall& call) {
    StartScanArgs args;
    args.path_a = TRY(read_string_arg(call, "pathA"));
    args.path_b = TRY(read_opt_string_arg(call, "pathB"));
    args.extra_paths = TRY(read_opt_string_list_arg(call, "extraPaths"));
    args.ref_paths = TRY(read_opt_string_list_arg(call, "refPaths"));
    args.scan_photos = TRY(read_bool_arg(call, "scanPhotos"));
    args.scan_videos = TRY(read_bool_arg(call, "scanVideos"));
    args.scan_audio = TRY(read_bool_arg(call, "scanAudio"));
    args.scan_docs = TRY(read_bool_arg(call, "scanDocs"));
    args.scan_others = TRY(read_bool_arg(call, "scanOthers"));
    args.threshold = TRY(read_f64_arg(call, "threshold"));
    return args;
}

// Same key and reader as the scan's threshold, so both commands accept the same values.
ErrorOr<double> read_recluster_args(const CommandCall& call) {
    return read_f64_arg(call, "threshold");
}

ErrorOr<std::vector<std::string>> read_file_list_args(const CommandCall& call) {
    return read_string_list_arg(call, "files");
}

ErrorOr<MoveFilesArgs> read_move_files_args(const CommandCall& call) {
    MoveFilesArgs args;
    args.files = TRY(read_string_list_arg(call, "files"));
    args.dest_dir = TRY(read_string_arg(call, "destDir"));
    return args;
}

// Yields the text alone. The preview command, for one, checks the path's scope later, inside its
// blocking job.
ErrorOr<std::string> read_path_args(const CommandCall& call) {
    return read_string_arg(call, "path");
}

ErrorOr<std::vector<std::string>> read_paths_args(const CommandCall& call) {
    return read_string_list_arg(call, "paths");
}

ErrorOr<DiscreteFrameArgs> read_discrete_frame_args(const CommandCall& call) {
    DiscreteFrameArgs args;
    args.path = TRY(read_string_arg(call, "path"));
    args.index = TRY(read_count_arg(call, "index"));
    return args;
}

ErrorOr<HlsStartArgs> read_hls_start_args(const CommandCall& call) {
    HlsStartArgs args;
    args.path = TRY(read_string_arg(call, "path"));
    args.width = TRY(read_i32_arg(call, "width"));
    return args;
}

// Each list is read on its own; nothing here ties the length of ars or muted to that of paths.
ErrorOr<CompositeStreamArgs> read_composite_stream_args(const CommandCall& call) {
    CompositeStreamArgs args;
    args.paths = TRY(read_string_list_arg(call, "paths"));
    args.cell_width = TRY(read_opt_i32_arg(call, "cellWidth"));
    args.cols = TRY(read_opt_count_arg(call, "cols"));
    args.ars = TRY(read_opt_f64_list_arg(call, "ars"));
    args.audio = TRY(read_opt_bool_arg(call, "audio"));
    args.muted = TRY(read_opt_bool_list_arg(call, "muted"));
    args.start_at = TRY(read_opt_f64_arg(call, "startAt"));
    args.bg = TRY(read_opt_string_arg(call, "bg"));
    return args;
}

// These four keys use the same readers as in the composite stream arguments; keep the two in step,
// so that equal input gives a layout and a stream equal values.
ErrorOr<CompositeLayoutArgs> read_composite_layout_args(const CommandCall& call) {
    CompositeLayoutArgs args;
    args.paths = TRY(read_string_list_arg(call, "paths"));
    args.cell_width = TRY(read_opt_i32_arg(call, "cellWidth"));
    args.cols = TRY(read_opt_count_arg(call, "cols"));
    args.ars = TRY(read_opt_f64_list_arg(call, "ars"));
    return args;
}

ErrorOr<std::string> read_frontend_log_args(const CommandCall& call) {
    return read_string_arg(call, "message");
}

} // namespace pairwick
