#pragma once

// An HTTP/1.1 endpoint on 127.0.0.1 with a port chosen by the system, for the program's own
// loopback servers (the asset endpoint, the media server). It carries connections: keep-alive and
// pipelined requests answered in order, a cap on open connections that idle ones cannot fill,
// time-outs for idle, slow and stalled clients, a pause after accept errors. Answers are made on
// the blocking pool unless a quick answerer gives one without waiting; file bodies already in
// the page cache go to the socket with sendfile, and only pages that need the disk are read on
// the blocking pool, so a slow disk never holds up the I/O threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessil/fd.h"
#include "tessil/result.h"
#include "tessil/runtime.h"

namespace tessil {

// What one connection may hold the endpoint to. Any local process can connect, so idle or slow
// connections are closed and their number is capped: each holds a descriptor the catalogue and a
// scan's walk need too.
struct LoopbackHttpLimits {
    // A connection closes when no request begins within this time.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
    // A request head must be complete this long after its first bytes.
    std::chrono::milliseconds head_timeout{std::chrono::seconds(10)};
    // A connection closes when one write of an answer stalls this long (the client stopped
    // reading; a player that resumes asks again with a range).
    std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
    // Connections open at once. At the cap a newcomer takes the place of the connection that has
    // waited longest for a request; it is closed at once only while every one is being answered.
    // None: the smaller of 256 and a quarter of the soft descriptor limit.
    std::optional<size_t> max_connections;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequestHead {
    std::string method;
    std::string target;
    HttpHeaders headers;

    // The first header of that name, in any letter case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// One answer: its status, its headers in order (Content-Length among them when a body follows;
// "Content-Length: 0" is added when none is given), and the file bytes that follow the head.
// The endpoint adds Date and Connection. A HEAD request gets the head alone.
struct HttpAnswer {
    unsigned status = 200;
    HttpHeaders headers;
    // When valid, `length` bytes from `offset` are sent after the head, in chunks. A file
    // that ends before them closes the connection rather than leave a short body on it.
    OwnedFd file;
    uint64_t offset = 0;
    uint64_t length = 0;
};

// Called on the blocking pool for every request the quick answerer leaves.
using HttpAnswerer = std::function<HttpAnswer(const HttpRequestHead&)>;
// Called on an I/O thread first: an answer it gives without waiting on anything slow (a
// decision known already, a few calls on files whose folders are cached), or none to leave the
// request to the answerer on the blocking pool.
using HttpQuickAnswerer = std::function<std::optional<HttpAnswer>(const HttpRequestHead&)>;

// Who runs the loop that accepts connections: the server on its own threads, or the caller as a
// task of the shared runtime (accept_connections), so that a supervisor sees it end.
enum class AcceptLoop { OwnThreads, CallersTask };

class LoopbackHttpServer {
  public:
    // Binds 127.0.0.1:0 and serves on `threads` I/O threads of its own. Errors: "bind failed: {}"
    // and "local_addr: {}" with the system's text.
    static ErrorOr<std::unique_ptr<LoopbackHttpServer>>
    start(HttpAnswerer answerer, LoopbackHttpLimits limits = {}, int threads = 2,
          AcceptLoop accept_loop = AcceptLoop::OwnThreads, HttpQuickAnswerer quick_answerer = {});

    // For AcceptLoop::CallersTask, once: accepts connections until the task is cancelled (a
    // cancelled task fails as such) or panics; the listener closes when it ends. Until the task
    // runs, the system queues connections in the listen backlog.
    Task<void> accept_connections();
    // Stops accepting and closes every connection; a blocking job still running finishes alone.
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    uint16_t port() const;

    // Bytes of a body sent or read at once.
    static constexpr size_t kChunkBytes = 256 * 1024;

  private:
    struct State;
    explicit LoopbackHttpServer(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

} // namespace tessil
