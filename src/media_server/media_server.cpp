/*
 * Wires the routes to a loopback HTTP server and starts it for the application. One immutable set
 * of routes is shared by two handlers, the quick answer and the full one, so both see the same
 * token and the same kept decisions. The start function for the whole process reads the addresses,
 * hands the accept loop to a supervised task and then gives up ownership of the server.
 */
#include "media_server/media_server.h"

#include <fmt/format.h>

#include "media_server/media_router.h"
#include "media_server/server_token.h"

namespace pairwick {

MediaServer::MediaServer(std::unique_ptr<tessil::LoopbackHttpServer> server)
    : m_server(std::move(server)) {}

tessil::ErrorOr<std::unique_ptr<MediaServer>> MediaServer::start(MediaFolders folders,
                                                                 MediaAccessSource access,
                                                                 tessil::LoopbackHttpLimits limits,
                                                                 tessil::AcceptLoop accept_loop) {
    // Each handler holds its own reference, so the routes live as long as either handler does.
    // They are const because requests may read them from several threads at once.
    auto routes = std::make_shared<const MediaRoutes>(
        MediaRoutes{std::move(folders), std::move(access), server_token(),
                    std::make_shared<VfileDecisionCache>()});
    auto started = tessil::LoopbackHttpServer::start(
        [routes](const tessil::HttpRequestHead& request) {
            return route_media_request(*routes, request);
        },
        limits, 2, accept_loop,
        [routes](const tessil::HttpRequestHead& request) {
            return quick_media_answer(*routes, request);
        });
    // Puts the prefix before the listener's own text, which yields the messages listed at the
    // declaration.
    if (started.is_error())
        return tessil::Error::formatted("HLS server {}", started.error().text());
    // The constructor is private, so std::make_unique cannot reach it.
    return std::unique_ptr<MediaServer>(new MediaServer(started.release_value()));
}

tessil::Task<void> MediaServer::accept_connections() {
    return m_server->accept_connections();
}

uint16_t MediaServer::port() const {
    return m_server->port();
}

std::string MediaServer::base_url() const {
    // Gives the same token as the routes compare, since server_token returns one value for the
    // whole process.
    return fmt::format("{}/{}", listening_address(), server_token());
}

std::string MediaServer::listening_address() const {
    return fmt::format("http://127.0.0.1:{}", port());
}

tessil::LoopbackHttpLimits media_server_limits() {
    tessil::LoopbackHttpLimits limits;
    limits.idle_timeout = std::chrono::minutes(5);
    return limits;
}

tessil::ErrorOr<std::string>
start_media_server(MediaFolders folders, MediaAccessSource access, std::string* listening_address,
                   tessil::ActionRecorder record,
                   std::function<void(tessil::JoinHandle<void>&)> on_accept_task) {
    // With CallersTask the accept loop is left to the task spawned below. On an error TRY returns
    // here, with listening_address untouched and no task spawned.
    auto server = TRY(MediaServer::start(std::move(folders), std::move(access),
                                         media_server_limits(), tessil::AcceptLoop::CallersTask));
    if (listening_address)
        *listening_address = server->listening_address();
    // Must be read before the release below, which leaves the pointer null.
    std::string base_url = server->base_url();
    // Detached: nothing waits for the supervisor, which records how the accept loop ended.
    (void)tessil::spawn(
        tessil::detail::supervise_task(kMediaServerTaskName, server->accept_connections(),
                                       std::move(record), std::move(on_accept_task)));
    // Serves until the process ends, which never waits for its threads.
    (void)server.release();
    return base_url;
}

} // namespace pairwick
