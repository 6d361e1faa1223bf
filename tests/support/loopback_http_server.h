#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace pairwick::test {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target; // as sent: path and query
    std::string path;
    std::string query; // without '?'
    HttpHeaders headers;
    std::string body;

    // The first header of that name, compared case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::string reason; // empty: the standard phrase
    HttpHeaders headers;
    std::string body;
    // When set, the body comes from here instead of `body`: fill up to `capacity` bytes of the
    // body at `offset`, return how many were written (0 ends the body). Lets a test serve large
    // bodies without holding them in memory.
    std::function<size_t(std::uint64_t offset, char* buffer, size_t capacity)> body_source;
    // Content-Length sent; by default body.size(), or none (close-delimited) with a body_source.
    std::optional<std::uint64_t> content_length;
    // When set, only this many body bytes are sent; the connection then stays open and silent
    // until the client gives up or the server stops.
    std::optional<std::uint64_t> stall_after;
};

// An HTTP/1.1 server on 127.0.0.1 with a port chosen by the system, for tests: every request is
// answered by the handler (called on the connection's own thread) and its connection closed.
class LoopbackHttpServer {
  public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    explicit LoopbackHttpServer(Handler handler);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port>"
    std::string base_url() const;
    // The requests received so far, in arrival order.
    std::vector<HttpRequest> requests() const;

  private:
    void accept_loop();
    void serve(int fd);

    Handler m_handler;
    int m_listener{-1};
    std::uint16_t m_port{0};
    std::atomic<bool> m_stopping{false};
    std::thread m_accept_thread;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_connections;
    std::vector<HttpRequest> m_requests;
};

} // namespace pairwick::test
