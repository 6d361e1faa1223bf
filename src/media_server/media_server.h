#pragma once

// The local media server: loopback HTTP through which the page plays local files, HLS
// transcodes, mosaics and poster frames (the webview plays no media from a custom scheme).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "media_server/media_access.h"
#include "tessil/loopback_http.h"
#include "tessil/result.h"
#include "tessil/runtime.h"
#include "tessil/supervision.h"

namespace pairwick {

class MediaServer {
  public:
    // Binds 127.0.0.1 on a port the system picks and serves until destroyed. The connections
    // keep alive; a generous cap and time-outs hold what a local process can take. Errors:
    // "HLS server bind failed: {}", "HLS server local_addr: {}".
    static tessil::ErrorOr<std::unique_ptr<MediaServer>>
    start(MediaFolders folders, MediaAccessSource access, tessil::LoopbackHttpLimits limits = {},
          tessil::AcceptLoop accept_loop = tessil::AcceptLoop::OwnThreads);

    // The accept loop of a server started with AcceptLoop::CallersTask, to run as a task.
    tessil::Task<void> accept_connections();

    uint16_t port() const;
    // "http://127.0.0.1:{port}/{token}": every media URL begins with it.
    std::string base_url() const;
    // "http://127.0.0.1:{port}", the form that may be printed: the token goes to no output.
    std::string listening_address() const;

  private:
    explicit MediaServer(std::unique_ptr<tessil::LoopbackHttpServer> server);
    std::unique_ptr<tessil::LoopbackHttpServer> m_server;
};

// The limits the application serves with: the page keeps a paused player's connection, so the
// idle time-out is longer than the asset endpoint's.
tessil::LoopbackHttpLimits media_server_limits();

// The name the accept loop's task is supervised under.
inline constexpr char kMediaServerTaskName[] = "HLS-сервер";

// Starts the process's media server and gives its base URL. Its accept loop runs as a task of
// the shared runtime under the task supervisor, which gives `record` one line when the task
// ends (it is never started again; the listener closes with it). `on_accept_task` sees that
// task once it is spawned.
tessil::ErrorOr<std::string>
start_media_server(MediaFolders folders, MediaAccessSource access, std::string* listening_address,
                   tessil::ActionRecorder record,
                   std::function<void(tessil::JoinHandle<void>&)> on_accept_task = {});

} // namespace pairwick
