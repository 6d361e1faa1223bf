#pragma once

// Loads for the loopback endpoints' connection tests: connections that never send a request,
// and a burst of real requests each on a fresh connection.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_tcp.h"
#include "support/raw_http_client.h"

namespace pairwick::testing {

// `count` connections to `port` that send nothing, once the endpoint has taken every one it will
// (its backlog is empty); fewer when a connect fails, which is a test failure.
std::vector<LoopbackConnection> open_idle_connections(uint16_t port, size_t count);

// Opens `count` connections, sends `request` on each, then reads every reply: none where the
// connection was closed unanswered or stayed silent for the client's 10 s read time-out.
std::vector<std::optional<RawReply>>
request_on_fresh_connections(uint16_t port, const std::string& request, size_t count);

} // namespace pairwick::testing
