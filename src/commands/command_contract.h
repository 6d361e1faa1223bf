#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_host.h"
#include "ipc/ipc_call.h"
#include "tessil/result.h"

namespace pairwick {

struct AppState;

// How a command is run: at once on the thread that delivers the call, or as its own task on
// the shared runtime.
enum class CommandMode { Sync, Task };

struct CommandInfo {
    std::string_view name;
    CommandMode mode;
};

// Every command the page may call, in the order of the command list.
inline constexpr std::array<CommandInfo, 39> kCommands{{
    {"start_scan", CommandMode::Task},
    {"recluster", CommandMode::Task},
    {"cancel_scan", CommandMode::Task},
    {"clear_cache", CommandMode::Task},
    {"delete_files", CommandMode::Task},
    {"delete_files_permanent", CommandMode::Task},
    {"move_files", CommandMode::Task},
    {"select_folder", CommandMode::Task},
    {"select_folders", CommandMode::Task},
    {"show_in_folder", CommandMode::Sync},
    {"canonical_paths", CommandMode::Sync},
    {"read_text_file_preview", CommandMode::Task},
    {"get_discrete_metadata", CommandMode::Task},
    {"get_discrete_frame", CommandMode::Task},
    {"get_video_poster", CommandMode::Task},
    {"get_video_slideshow", CommandMode::Task},
    {"is_video_native", CommandMode::Task},
    {"ensure_playable_mp4", CommandMode::Task},
    {"get_video_duration", CommandMode::Task},
    {"get_video_resolution", CommandMode::Task},
    {"start_hls_stream", CommandMode::Task},
    {"stop_hls_stream", CommandMode::Task},
    {"get_hls_base_url", CommandMode::Sync},
    {"start_composite_stream", CommandMode::Task},
    {"stop_composite_stream", CommandMode::Task},
    {"composite_layout", CommandMode::Sync},
    {"frontend_log", CommandMode::Task},
    {"latest_version", CommandMode::Task},
    {"probe_file", CommandMode::Task},
    {"probe_mode", CommandMode::Task},
    {"probe_scan_dir", CommandMode::Task},
    {"probe_play_delay", CommandMode::Task},
    {"probe_cmp_mute_ms", CommandMode::Task},
    {"probe_exit_ms", CommandMode::Task},
    {"probe_scrub_ms", CommandMode::Task},
    {"probe_scrub_pct", CommandMode::Task},
    {"probe_drag_steps", CommandMode::Task},
    {"probe_drag_repeat", CommandMode::Task},
    {"probe_scan_pct", CommandMode::Task},
}};

// The command of that exact name (bytes compared, case-sensitive), or none.
const CommandInfo* find_command(std::string_view name);

// The registered application state, or the "state not managed" refusal naming the command.
tessil::ErrorOr<std::shared_ptr<AppState>> read_state_arg(const CommandCall& call,
                                                          const CommandHost& host);

// The arguments of each command, read in the order of the command list; the first failure
// is the call's answer.

struct StartScanArgs {
    std::string path_a;
    std::optional<std::string> path_b;
    std::optional<std::vector<std::string>> extra_paths;
    std::optional<std::vector<std::string>> ref_paths;
    bool scan_photos{false};
    bool scan_videos{false};
    bool scan_audio{false};
    bool scan_docs{false};
    bool scan_others{false};
    double threshold{0};
};
tessil::ErrorOr<StartScanArgs> read_start_scan_args(const CommandCall& call);

tessil::ErrorOr<double> read_recluster_args(const CommandCall& call);

// `files` of delete_files and delete_files_permanent.
tessil::ErrorOr<std::vector<std::string>> read_file_list_args(const CommandCall& call);

struct MoveFilesArgs {
    std::vector<std::string> files;
    std::string dest_dir;
};
tessil::ErrorOr<MoveFilesArgs> read_move_files_args(const CommandCall& call);

// `path` of the commands that take one file.
tessil::ErrorOr<std::string> read_path_args(const CommandCall& call);

// `paths` of canonical_paths.
tessil::ErrorOr<std::vector<std::string>> read_paths_args(const CommandCall& call);

struct DiscreteFrameArgs {
    std::string path;
    uint64_t index{0};
};
tessil::ErrorOr<DiscreteFrameArgs> read_discrete_frame_args(const CommandCall& call);

struct HlsStartArgs {
    std::string path;
    int32_t width{0};
};
tessil::ErrorOr<HlsStartArgs> read_hls_start_args(const CommandCall& call);

// The keys of start_composite_stream and stop_composite_stream.
struct CompositeStreamArgs {
    std::vector<std::string> paths;
    std::optional<int32_t> cell_width;
    std::optional<uint64_t> cols;
    std::optional<std::vector<double>> ars;
    std::optional<bool> audio;
    std::optional<std::vector<bool>> muted;
    std::optional<double> start_at;
    std::optional<std::string> bg;
};
tessil::ErrorOr<CompositeStreamArgs> read_composite_stream_args(const CommandCall& call);

struct CompositeLayoutArgs {
    std::vector<std::string> paths;
    std::optional<int32_t> cell_width;
    std::optional<uint64_t> cols;
    std::optional<std::vector<double>> ars;
};
tessil::ErrorOr<CompositeLayoutArgs> read_composite_layout_args(const CommandCall& call);

// `message` of frontend_log.
tessil::ErrorOr<std::string> read_frontend_log_args(const CommandCall& call);

} // namespace pairwick
