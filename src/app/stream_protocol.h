#pragma once

#include <memory>

#include "shell/application.h"

namespace pairwick {

// The "stream" scheme's handler: hands each request to the blocking pool at once, where the
// media server's stream answer is read with the registered application state (none yet: only
// temporary media files and MP4 copies are allowed).
void stream_protocol_handler(const AppHandle& app, SchemeRequest request,
                             std::shared_ptr<SchemeResponder> responder);

} // namespace pairwick
