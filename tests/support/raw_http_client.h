#pragma once

// A raw HTTP/1.1 client over one kept loopback connection, for tests of the program's own
// endpoints: requests go out exactly as written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_tcp.h"

namespace pairwick::testing {

struct RawReply {
    int status = 0;
    std::string head;
    std::string body;

    // The value of the first header of that name (any case); "" when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
};

// One kept connection: requests go out as written, replies are read one at a time (the body by
// its Content-Length; none for a HEAD).
class RawHttpClient {
  public:
    explicit RawHttpClient(uint16_t port) : m_connection(port) {}
    bool send(const std::string& text) { return m_connection.send_text(text); }
    std::optional<RawReply> read_reply(bool head_only = false);
    int fd() const { return m_connection.fd(); }

  private:
    bool fill();
    LoopbackConnection m_connection;
    std::string m_pending;
};

// "GET {target} HTTP/1.1" with the given extra header lines ("Name: value").
std::string request_text(std::string_view target, const std::vector<std::string>& headers = {},
                         std::string_view method = "GET");

} // namespace pairwick::testing
