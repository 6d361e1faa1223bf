/*
 * Connects the page's HLS commands to the stream code. A start copies what it needs from the
 * application state into a context, adds an emitter for the ready event, awaits the start and
 * turns its result into JSON. A stop passes the path on and answers null.
 */
#include "commands/hls_commands.h"

#include "app/app_state.h"
#include "app/upkeep/cache_pruning.h"
#include "platform/app_folders.h"

namespace pairwick {

using tessil::ErrorOr;
using tessil::Json;

HlsContext hls_context_for(const AppState* state, std::function<void(const Json&)> emit_ready) {
    HlsContext context;
    context.emit_ready = std::move(emit_ready);
    if (state) {
        context.stream_root = state->data_dir / kHlsCacheFolder;
        context.base_url = state->hls_base_url;
        context.db = state->db;
        // The limits come from this folder's row in the cache table; without such a row
        // keep_within_limits stays unset.
        for (const auto& row : kCacheTable) {
            if (row.folder == kHlsCacheFolder)
                context.keep_within_limits = [root = context.stream_root, limits = row.limits] {
                    prune_cache_dir(root, limits);
                };
        }
    } else if (auto temp = temp_dir(); !temp.is_error()) {
        // If the temporary folder cannot be found either, stream_root stays empty and no error is
        // raised here.
        context.stream_root = temp.release_value();
    }
    return context;
}

std::function<void(const Json&)> hls_ready_emitter(EventSink& sink) {
    return [&sink](const Json& payload) { (void)sink.emit("hls_ready", payload); };
}

namespace commands {

tessil::Task<ErrorOr<Json>> start_hls_stream(CommandHost& host, HlsStartArgs args) {
    // This shared_ptr keeps the state alive while hls_context_for reads it through a raw pointer.
    auto state = host.app_state();
    auto starting = start_hls(hls_context_for(state.get(), hls_ready_emitter(host.events())),
                              std::move(args.path), args.width);
    auto started = co_await std::move(starting);
    if (started.is_error())
        co_return started.release_error();
    co_return started.value().to_json();
}

tessil::Task<ErrorOr<Json>> stop_hls_stream(PathArgs args) {
    stop_hls_streams(args.path);
    co_return Json(nullptr);
}

} // namespace commands

} // namespace pairwick
