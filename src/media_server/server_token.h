#pragma once

#include <string>

namespace pairwick {

// The media server's one credential: 32 lower-case hexadecimal digits of a random version-4
// UUID, made on first use and kept in memory only. It is never written to any output or log.
const std::string& server_token();

} // namespace pairwick
