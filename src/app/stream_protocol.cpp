/*
 * Answers requests of the page's stream scheme away from the calling thread. Each request becomes
 * one job that looks up the current state, has the media server code produce the answer, adds the
 * cross-origin headers and passes the result to the responder.
 */
#include "app/stream_protocol.h"

#include "app/app_state.h"
#include "app/media_access_source.h"
#include "media_server/stream_scheme.h"
#include "tessil/runtime.h"

namespace pairwick {

void stream_protocol_handler(const AppHandle& app, SchemeRequest request,
                             std::shared_ptr<SchemeResponder> responder) {
    // The job can run after this function has returned, so it owns the handle, the request and a
    // share of the responder.
    tessil::Runtime::shared().submit_blocking(
        [app, request = std::move(request), responder = std::move(responder)] {
            std::optional<MediaAccess> access;
            // Looked up for each request, so one that comes before the state is registered goes on
            // with an empty access, and later ones see the state.
            if (auto state = app.state<AppState>())
                access = media_access_of(state->db, state->last_scan);
            auto range = request.header("range");
            auto answer = serve_stream_request(MediaFolders{app.data_dir(), app.temp_dir()}, access,
                                               StreamRequest{request.uri, range});
            // The page (app://localhost) reads the scheme cross-origin: without these the engine
            // hands it no answer at all.
            answer.headers.emplace_back("Access-Control-Allow-Origin", "app://localhost");
            // Page scripts can read Content-Range and Accept-Ranges of a cross-origin answer only
            // when they are named here.
            answer.headers.emplace_back("Access-Control-Expose-Headers",
                                        "Content-Range, Content-Length, Accept-Ranges");
            responder->respond(
                SchemeResponse{answer.status, std::move(answer.headers), std::move(answer.body)});
        });
}

} // namespace pairwick
