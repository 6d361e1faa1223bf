/*
 * Maps each command name to its body and runs it for an incoming call. ipc_command_router looks
 * the name up, then either runs the body on the calling thread and answers at once, or spawns
 * run_command_task, which awaits the body and answers later. Both ways end in answer_call, which
 * settles the reply with a value or an error text. The table is constant, so lookups need no lock.
 */
#include "commands/command_router.h"

#include "commands/app_core_commands.h"
#include "commands/document_commands.h"
#include "commands/file_op_commands.h"
#include "commands/hls_commands.h"
#include "commands/media_commands.h"
#include "commands/scan_commands.h"
#include "tessil/panic.h"
#include "tessil/runtime.h"

namespace pairwick {

namespace {

// In the order of the command list.
const Command kCommandTable[] = {
    {"start_scan", commands::start_scan},
    {"recluster", commands::recluster},
    {"cancel_scan", commands::cancel_scan},
    {"clear_cache", commands::clear_cache},
    {"delete_files", commands::delete_files},
    {"delete_files_permanent", commands::delete_files_permanent},
    {"move_files", commands::move_files},
    {"select_folder", commands::select_folder},
    {"select_folders", commands::select_folders},
    {"show_in_folder", commands::show_in_folder},
    {"canonical_paths", commands::canonical_paths},
    {"read_text_file_preview", commands::read_text_file_preview},
    {"get_discrete_metadata", commands::get_discrete_metadata},
    {"get_discrete_frame", commands::get_discrete_frame},
    {"get_video_poster", commands::get_video_poster},
    {"get_video_slideshow", commands::get_video_slideshow},
    {"is_video_native", commands::is_video_native},
    {"ensure_playable_mp4", commands::ensure_playable_mp4},
    {"get_video_duration", commands::get_video_duration},
    {"get_video_resolution", commands::get_video_resolution},
    {"start_hls_stream", commands::start_hls_stream},
    {"stop_hls_stream", commands::stop_hls_stream},
    {"get_hls_base_url", commands::get_hls_base_url},
    {"start_composite_stream", commands::start_composite_stream},
    {"stop_composite_stream", commands::stop_composite_stream},
    {"composite_layout", commands::composite_layout},
    {"frontend_log", commands::frontend_log},
    {"latest_version", commands::latest_version},
    {"probe_file", commands::probe},
    {"probe_mode", commands::probe},
    {"probe_scan_dir", commands::probe},
    {"probe_play_delay", commands::probe},
    {"probe_cmp_mute_ms", commands::probe},
    {"probe_exit_ms", commands::probe},
    {"probe_scrub_ms", commands::probe},
    {"probe_scrub_pct", commands::probe},
    {"probe_drag_steps", commands::probe},
    {"probe_drag_repeat", commands::probe},
    {"probe_scan_pct", commands::probe},
};

// Answers the call once with the command's result: the value, or the error text. The reply
// writes the value once; a value that cannot be written as JSON text answers the writer's error
// text (see OnceReply).
void answer_call(CallReply& reply, tessil::ErrorOr<ReplyValue> result) {
    // Exactly one of reject and resolve is reached, because the error branch returns.
    if (result.is_error()) {
        reply.reject(result.release_error().release_text());
        return;
    }
    reply.resolve(result.release_value());
}

// Takes the call and the host by value so that they live in the coroutine frame. The body gets
// only references to them and the task is detached, so reference parameters here would dangle once
// the router returned. The raw command pointer is fine, since it points into the static table.
tessil::Task<void> run_command_task(CommandCall call, std::shared_ptr<CommandHost> host,
                                    const Command* command) {
    auto task = command->body.run_task(call, *host);
    auto result = co_await std::move(task);
    answer_call(*call.reply, std::move(result));
}

} // namespace

// The table stays private to this file; other code sees it through this span, which holds just its
// address and length.
const std::span<const Command> kCommands(kCommandTable);

const Command* find_command(std::string_view name) {
    for (const Command& command : kCommands) {
        if (command.name == name)
            return &command;
    }
    return nullptr;
}

bool ipc_command_router(CommandCall&& call, std::shared_ptr<CommandHost> host) {
    // The lookup comes before anything is moved out of the call, so on false the caller still has
    // it whole, reply included, and can refuse it.
    const Command* command = find_command(call.command);
    if (!command)
        return false;
    // Checked only once the name is known: an unknown command returns false even without a host or
    // a reply.
    VERIFY(host && call.reply);
    // The call is only borrowed on this path, and a slow body holds up the delivering thread until
    // it returns.
    if (command->body.mode() == CommandMode::Sync) {
        answer_call(*call.reply, command->body.run_sync(call, *host));
        return true;
    }
    // Detached: no command task is awaited or cancelled by anyone; its answer is its result.
    (void)tessil::spawn(run_command_task(std::move(call), std::move(host), command));
    // True means the call was taken, not that it succeeded; the task may still be running, and its
    // error goes to the reply.
    return true;
}

} // namespace pairwick
