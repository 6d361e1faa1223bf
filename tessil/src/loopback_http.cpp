#include "tessil/loopback_http.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <span>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "tessil/connection_roster.h"
#include "tessil/runtime.h"

namespace tessil {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr size_t kHeaderLimit = 16 * 1024;
// Chunks of a body read ahead of the socket: at most this many plus the one being written are in
// memory.
constexpr size_t kChunksAhead = 3;
// Each connection holds a descriptor. The page opens a few at a time (a browser keeps about six
// per host), so 256 never turns it away; under a low soft limit a quarter of it still leaves the
// rest to the catalogue, the decoders and a scan's walk.
constexpr size_t kMaxConnections = 256;

void set_cloexec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0)
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

size_t default_max_connections() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return kMaxConnections;
    return std::clamp<size_t>(static_cast<size_t>(limit.rlim_cur / 4), 1, kMaxConnections);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

std::string http_date() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[64];
    size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return std::string(text, length);
}

HttpRequestHead head_of(const http::request<http::empty_body>& request) {
    HttpRequestHead head;
    head.method = std::string(request.method_string());
    head.target = std::string(request.target());
    for (auto& field : request)
        head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return head;
}

// A connection seated from its accept; it leaves its seat before its socket closes, so a client
// that sees the close may connect again at once and no shut-down reaches a reused descriptor.
class OpenConnection {
  public:
    OpenConnection(ConnectionRoster& roster, ConnectionRoster::Seat seat, beast::tcp_stream& stream)
        : m_roster(roster), m_seat(seat), m_stream(stream) {}
    ~OpenConnection() {
        m_roster.leave(m_seat);
        boost::system::error_code ignored;
        m_stream.socket().close(ignored);
    }
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;

  private:
    ConnectionRoster& m_roster;
    ConnectionRoster::Seat m_seat;
    beast::tcp_stream& m_stream;
};

} // namespace

std::optional<std::string_view> HttpRequestHead::header(std::string_view name) const {
    for (auto& [key, value] : headers) {
        if (equal_ignoring_case(key, name))
            return value;
    }
    return std::nullopt;
}

// Shared with the blocking jobs of its connections: a job still reading when the server goes
// keeps it alive until it ends.
struct LoopbackHttpServer::State : std::enable_shared_from_this<LoopbackHttpServer::State> {
    explicit State(int threads) : io(threads) {}

    HttpAnswerer answerer;
    LoopbackHttpLimits limits;
    // Before io: the connections' frames, destroyed with it, still leave their seats.
    std::unique_ptr<ConnectionRoster> roster;
    asio::io_context io;
    // The I/O threads wait for work while the accept loop runs elsewhere.
    asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};
    tcp::acceptor acceptor{io};
    uint16_t port = 0;
    std::vector<std::thread> threads;

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(beast::tcp_stream stream, ConnectionRoster::Seat seat);
};

asio::awaitable<void> LoopbackHttpServer::State::serve(beast::tcp_stream stream,
                                                       ConnectionRoster::Seat seat) {
    OpenConnection open(*roster, seat, stream);
    beast::flat_buffer buffer;
    for (;;) {
        // Between requests only the idle time-out applies; once a head has begun, the head's.
        // Bytes of a pipelined request already in the buffer are parsed at once.
        if (buffer.size() == 0) {
            stream.expires_after(limits.idle_timeout);
            auto [idle_error, got] = co_await stream.async_read_some(
                buffer.prepare(kHeaderLimit), asio::as_tuple(asio::use_awaitable));
            if (idle_error)
                co_return;
            buffer.commit(got);
        }
        http::request_parser<http::empty_body> parser;
        parser.header_limit(kHeaderLimit);
        stream.expires_after(limits.head_timeout);
        auto [read_error, read_bytes] =
            co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)read_bytes;
        if (read_error)
            co_return;
        roster->answering(seat);
        bool keep_alive = parser.get().keep_alive();
        bool head_only = parser.get().method() == http::verb::head;
        // The answer touches the disk: on the blocking pool, so that a slow disk holds up this
        // connection alone, never the endpoint's threads. The job, not this frame, holds the
        // state: the frame lives inside it.
        auto answering = run_blocking([self = shared_from_this(), request = head_of(parser.get())] {
            return self->answerer(request);
        });
        auto answered = co_await std::move(answering);
        if (answered.is_error())
            co_return;
        auto reply = answered.release_value();
        std::string head =
            fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                        std::string_view(http::obsolete_reason(http::int_to_status(reply.status))));
        bool has_length = false;
        for (auto& [name, value] : reply.headers) {
            has_length = has_length || equal_ignoring_case(name, "Content-Length");
            head += fmt::format("{}: {}\r\n", name, value);
        }
        if (!has_length)
            head += "Content-Length: 0\r\n";
        head += fmt::format("Date: {}\r\nConnection: {}\r\n\r\n", http_date(),
                            keep_alive ? "keep-alive" : "close");
        stream.expires_after(limits.write_timeout);
        auto [head_error, head_bytes] = co_await asio::async_write(
            stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
        (void)head_bytes;
        if (head_error)
            co_return;
        auto file = std::make_shared<OwnedFd>(std::move(reply.file));
        uint64_t offset = reply.offset;
        uint64_t remaining = file->valid() && !head_only ? reply.length : 0;
        // Each job owns what it reads into: a connection closed meanwhile frees nothing the job
        // still uses.
        auto read_next = [&file, &offset, &remaining] {
            size_t wanted = static_cast<size_t>(std::min<uint64_t>(remaining, kChunkBytes));
            return spawn_blocking([file, wanted, at = offset] {
                std::vector<char> chunk(wanted);
                auto got = pread_full(file->get(), std::as_writable_bytes(std::span(chunk)), at);
                chunk.resize(got > 0 ? static_cast<size_t>(got) : 0);
                return chunk;
            });
        };
        // A few chunks are read ahead while earlier ones are written, so the disk and the socket
        // overlap instead of taking turns, and a busy machine's thread hand-offs stay hidden.
        std::deque<std::pair<JoinHandle<std::vector<char>>, size_t>> reading;
        auto fill = [&] {
            while (remaining > 0 && reading.size() < kChunksAhead) {
                size_t wanted = static_cast<size_t>(std::min<uint64_t>(remaining, kChunkBytes));
                reading.emplace_back(read_next(), wanted);
                offset += wanted;
                remaining -= wanted;
            }
        };
        fill();
        while (!reading.empty()) {
            size_t wanted = reading.front().second;
            auto chunk = co_await reading.front().first.join();
            reading.pop_front();
            // The file shrank: close rather than send a short body on a kept connection.
            if (chunk.is_error() || chunk.value().size() != wanted)
                co_return;
            fill();
            stream.expires_after(limits.write_timeout);
            auto [write_error, written] = co_await asio::async_write(
                stream, asio::buffer(chunk.value()), asio::as_tuple(asio::use_awaitable));
            (void)written;
            if (write_error)
                co_return;
        }
        if (!keep_alive)
            co_return;
        roster->waiting(seat);
    }
}

asio::awaitable<void> LoopbackHttpServer::State::accept_loop() {
    for (;;) {
        // A strand per connection: the stream's time-outs run beside its reads and writes.
        tcp::socket socket(asio::make_strand(io));
        auto [error] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
        if (error == asio::error::operation_aborted) {
            // A cancelled task ends as cancelled, not as one that returned.
            auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
            if (cancelled != asio::cancellation_type::none)
                throw boost::system::system_error(error);
            co_return;
        }
        if (error) {
            // EMFILE and friends: pause instead of spinning.
            asio::steady_timer pause(io, std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        set_cloexec(socket.native_handle());
        // At the cap the connection idle longest makes room; when every one is being answered
        // the newcomer is closed at once rather than left unanswered in the backlog.
        auto seat = roster->admit(socket.native_handle());
        if (!seat) {
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serve(beast::tcp_stream(std::move(socket)), *seat),
                       asio::detached);
    }
}

LoopbackHttpServer::LoopbackHttpServer(std::shared_ptr<State> state) : m_state(std::move(state)) {}

LoopbackHttpServer::~LoopbackHttpServer() {
    m_state->io.stop();
    for (auto& thread : m_state->threads)
        thread.join();
    // A job still reading keeps the state; the port is given up now all the same.
    boost::system::error_code ignored;
    m_state->acceptor.close(ignored);
}

ErrorOr<std::unique_ptr<LoopbackHttpServer>> LoopbackHttpServer::start(HttpAnswerer answerer,
                                                                       LoopbackHttpLimits limits,
                                                                       int threads,
                                                                       AcceptLoop accept_loop) {
    auto state = std::make_shared<State>(threads);
    state->answerer = std::move(answerer);
    state->roster = std::make_unique<ConnectionRoster>(
        limits.max_connections.value_or(default_max_connections()));
    state->limits = limits;
    boost::system::error_code error;
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    state->acceptor.open(endpoint.protocol(), error);
    if (!error)
        state->acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error)
        state->acceptor.bind(endpoint, error);
    if (!error)
        state->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        return Error::formatted("bind failed: {}", error.message());
    set_cloexec(state->acceptor.native_handle());
    auto local = state->acceptor.local_endpoint(error);
    if (error)
        return Error::formatted("local_addr: {}", error.message());
    state->port = local.port();
    if (accept_loop == AcceptLoop::OwnThreads)
        asio::co_spawn(state->io, state->accept_loop(), asio::detached);
    auto* raw = state.get();
    for (int i = 0; i < threads; ++i)
        raw->threads.emplace_back([raw] { raw->io.run(); });
    return std::unique_ptr<LoopbackHttpServer>(new LoopbackHttpServer(std::move(state)));
}

Task<void> LoopbackHttpServer::accept_connections() {
    // The task keeps the state; whichever way it ends, later connections are refused.
    struct CloseListener {
        std::shared_ptr<State> state;
        ~CloseListener() {
            boost::system::error_code ignored;
            state->acceptor.close(ignored);
        }
    };
    // A lambda without captures: the frame holds its parameter, so nothing dangles.
    return [](std::shared_ptr<State> state) -> Task<void> {
        CloseListener listener{state};
        co_await state->accept_loop();
    }(m_state);
}

uint16_t LoopbackHttpServer::port() const {
    return m_state->port;
}

} // namespace tessil
