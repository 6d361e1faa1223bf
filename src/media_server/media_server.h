#pragma once

// The local media server: loopback HTTP through which the page plays local files, HLS
// transcodes, mosaics and poster frames (the webview plays no media from a custom scheme).

#include <cstdint>
#include <memory>
#include <string>

#include "media_server/media_access.h"
#include "tessil/loopback_http.h"
#include "tessil/result.h"

namespace pairwick {

class MediaServer {
  public:
    // Binds 127.0.0.1 on a port the system picks and serves until destroyed. The connections
    // keep alive; a generous cap and time-outs hold what a local process can take. Errors:
    // "HLS server bind failed: {}", "HLS server local_addr: {}".
    static tessil::ErrorOr<std::unique_ptr<MediaServer>>
    start(MediaFolders folders, MediaAccessSource access, tessil::LoopbackHttpLimits limits = {});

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

// Starts the process's media server, which then serves until the process exits, and gives its
// base URL.
tessil::ErrorOr<std::string> start_media_server(MediaFolders folders, MediaAccessSource access,
                                                std::string* listening_address);

} // namespace pairwick
