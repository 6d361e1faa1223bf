#include "commands/command_router.h"
#include "commands/scan_command_calls.h"

#include <string_view>
#include <variant>

#include "commands/app_core_commands.h"
#include "commands/cancel_and_clear_commands.h"
#include "commands/command_contract.h"
#include "commands/command_reply.h"
#include "commands/commands_sync.h"
#include "commands/file_op_command_calls.h"
#include "commands/folder_pickers.h"
#include "commands/text_preview.h"
#include "commands/unavailable_commands.h"
#include "tessil/panic.h"
#include "tessil/runtime.h"

namespace pairwick {

namespace {

using Body = std::variant<CommandSyncBody, CommandTaskBody>;

struct Route {
    std::string_view name;
    Body body;
};

// In the order of the command list; every name of the contract has exactly one route.
const Route kRoutes[] = {
    {"start_scan", start_scan_call},
    {"recluster", recluster_call},
    {"cancel_scan", cancel_scan_command},
    {"clear_cache", clear_cache_command},
    {"delete_files", delete_files_call},
    {"delete_files_permanent", delete_files_permanent_call},
    {"move_files", move_files_call},
    {"select_folder", select_folder_command},
    {"select_folders", select_folders_command},
    {"show_in_folder", show_in_folder_command},
    {"canonical_paths", canonical_paths_command},
    {"read_text_file_preview", read_text_file_preview_command},
    {"get_discrete_metadata", get_discrete_metadata_command},
    {"get_discrete_frame", get_discrete_frame_command},
    {"get_video_poster", get_video_poster_command},
    {"get_video_slideshow", video_file_command},
    {"is_video_native", is_video_native_command},
    {"ensure_playable_mp4", video_file_command},
    {"get_video_duration", video_file_command},
    {"get_video_resolution", video_file_command},
    {"start_hls_stream", start_hls_stream_command},
    {"stop_hls_stream", stop_hls_stream_command},
    {"get_hls_base_url", get_hls_base_url_command},
    {"start_composite_stream", composite_stream_command},
    {"stop_composite_stream", composite_stream_command},
    {"composite_layout", composite_layout_command},
    {"frontend_log", frontend_log_task},
    {"latest_version", latest_version_task},
    {"probe_file", probe_task},
    {"probe_mode", probe_task},
    {"probe_scan_dir", probe_task},
    {"probe_play_delay", probe_task},
    {"probe_cmp_mute_ms", probe_task},
    {"probe_exit_ms", probe_task},
    {"probe_scrub_ms", probe_task},
    {"probe_scrub_pct", probe_task},
    {"probe_drag_steps", probe_task},
    {"probe_drag_repeat", probe_task},
    {"probe_scan_pct", probe_task},
};
static_assert(std::size(kRoutes) == kCommands.size());

const Route* find_route(std::string_view name) {
    for (const Route& route : kRoutes) {
        if (route.name == name)
            return &route;
    }
    return nullptr;
}

tessil::Task<void> run_command_task(CommandCall call, std::shared_ptr<CommandHost> host,
                                    CommandTaskBody body) {
    auto task = body(call, *host);
    auto result = co_await std::move(task);
    answer_call(*call.reply, std::move(result));
}

} // namespace

bool ipc_command_router(CommandCall&& call, std::shared_ptr<CommandHost> host) {
    const CommandInfo* info = find_command(call.command);
    if (!info)
        return false;
    const Route* route = find_route(info->name);
    VERIFY(route && host && call.reply);
    if (auto* sync = std::get_if<CommandSyncBody>(&route->body)) {
        VERIFY(info->mode == CommandMode::Sync);
        answer_call(*call.reply, (*sync)(call, *host));
        return true;
    }
    VERIFY(info->mode == CommandMode::Task);
    // Detached: no command task is awaited or cancelled by anyone; its answer is its result.
    (void)tessil::spawn(
        run_command_task(std::move(call), std::move(host), std::get<CommandTaskBody>(route->body)));
    return true;
}

} // namespace pairwick
