#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "tessil/json.h"
#include "tessil/result.h"
#include "tessil/runtime.h"

namespace pairwick {

// The product's update endpoint (scheme and host).
inline constexpr std::string_view kUpdateEndpoint = "https://updates.pairwick.app";
inline constexpr std::string_view kUpdateProductWord = "noxaria";
inline constexpr std::chrono::milliseconds kUpdateTimeout{10'000};

// Three "."-separated groups of 1 to 4 ASCII digits, nothing else.
bool is_version_text(std::string_view text);

// GET {endpoint}/api/latest?product=noxaria with a total time-out, TLS verified, redirects
// followed to https only; the "version" member of the JSON reply when it is a version text,
// else "BAD_VERSION"; transport, status (400-599) and decoding failures carry the client's
// text. Blocks the calling thread for the exchange: run it on the blocking pool.
tessil::ErrorOr<std::string>
fetch_latest_version(std::string_view endpoint, std::chrono::milliseconds timeout = kUpdateTimeout);

// The body of the IPC command `latest_version`: the version as a JSON string.
tessil::ErrorOr<tessil::Json> latest_version_command(std::string_view endpoint = kUpdateEndpoint);

// `latest_version` as the router spawns it: the exchange runs on the blocking pool, so the task
// holds no worker thread while it waits.
tessil::Task<tessil::ErrorOr<tessil::Json>>
latest_version_task(std::string endpoint = std::string(kUpdateEndpoint));

} // namespace pairwick
