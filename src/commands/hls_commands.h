#pragma once

#include <functional>
#include <memory>

#include "commands/command_args.h"
#include "commands/command_host.h"
#include "commands/media_commands.h"
#include "ipc/event_sink.h"
#include "tessil/json.h"
#include "tessil/result.h"
#include "tessil/runtime.h"
#include "video/hls_stream.h"

namespace pairwick {

struct AppState;

// What a start reads of the state: nx_hls_cache in its data folder (kept within its cache limits
// as streams are added), its base URL and catalogue; without a state the temporary folder, no URL
// base, no catalogue and no limits.
HlsContext hls_context_for(const AppState* state,
                           std::function<void(const tessil::Json&)> emit_ready);

// Sends "hls_ready" to `sink`, which must outlive every start given it (a host's or the
// window's sink, both alive until the process ends).
std::function<void(const tessil::Json&)> hls_ready_emitter(EventSink& sink);

namespace commands {

// The stream of an absolute regular file at a width: {url, duration, width}, or the start's
// error text (the busy text, the encoder's failure, which is also the answer for a path that
// names no regular file).
tessil::Task<tessil::ErrorOr<tessil::Json>> start_hls_stream(CommandHost& host, HlsStartArgs args);

// The video's encodes go on in the background without their slots; never fails (null).
tessil::Task<tessil::ErrorOr<tessil::Json>> stop_hls_stream(PathArgs args);

} // namespace commands

} // namespace pairwick
