#include "tessil/loopback_http.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "tessil/connection_roster.h"
#include "tessil/runtime.h"
#include "tessil/text.h"

namespace tessil {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr size_t kHeaderLimit = 16 * 1024;
// A body this small and already cached goes out in the same write as its head.
constexpr size_t kInlineBodyBytes = 16 * 1024;
// Cached pages are checked and handed to sendfile this much at a time (nginx's default
// sendfile_max_chunk): a long download makes few calls, and one call still ends soon.
constexpr uint64_t kCachedSpanBytes = 2 * 1024 * 1024;
// Each connection holds a descriptor. The page opens a few at a time (a browser keeps about six
// per host), so 256 never turns it away; under a low soft limit a quarter of it still leaves the
// rest to the catalogue, the decoders and a scan's walk.
constexpr size_t kMaxConnections = 256;
// Requests a connection may answer in a row from bytes already there before it lets the other
// connections of its thread have a turn.
constexpr int kAnswersBeforeYield = 16;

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

// Made once a second per thread: gmtime_r takes glibc's time-zone lock, which every request
// would otherwise take.
const std::string& http_date() {
    thread_local std::time_t made_at = -1;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    if (now != made_at) {
        std::tm utc{};
        gmtime_r(&now, &utc);
        char buffer[64];
        size_t length = std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &utc);
        text.assign(buffer, length);
        made_at = now;
    }
    return text;
}

// Whether every page of the range is in the page cache, so that sending it never waits for the
// disk. cachestat answers in one call; kernels without it are asked through mincore on a mapping
// that touches no page. Unknown counts as not cached.
bool range_is_cached(int fd, uint64_t offset, uint64_t length) {
    static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    uint64_t first = offset / page * page;
    uint64_t pages = (offset + length - first + page - 1) / page;
#ifndef __NR_cachestat
    constexpr long kCachestat = 451;
#else
    constexpr long kCachestat = __NR_cachestat;
#endif
    struct {
        uint64_t off, len;
    } range{first, pages * page};
    struct {
        uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
    } stat{};
    static std::atomic<bool> has_cachestat{true};
    if (has_cachestat.load(std::memory_order_relaxed)) {
        if (::syscall(kCachestat, fd, &range, &stat, 0) == 0)
            return stat.nr_cache >= pages;
        if (errno != ENOSYS)
            return false;
        has_cachestat.store(false, std::memory_order_relaxed);
    }
    void* mapped =
        ::mmap(nullptr, pages * page, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(first));
    if (mapped == MAP_FAILED)
        return false;
    std::vector<unsigned char> residency(pages);
    bool cached =
        ::mincore(mapped, pages * page, residency.data()) == 0 &&
        std::all_of(residency.begin(), residency.end(), [](unsigned char r) { return r & 1; });
    ::munmap(mapped, pages * page);
    return cached;
}

// The SIGPIPE a failed sendfile left pending on this thread, taken so none piles up.
void discard_pending_pipe_signal() {
    int saved = errno;
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    timespec none{};
    while (sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
    }
    errno = saved;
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
        if (equal_ignoring_ascii_case(key, name))
            return value;
    }
    return std::nullopt;
}

// Shared with the blocking jobs of its connections: a job still reading when the server goes
// keeps it alive until it ends.
struct LoopbackHttpServer::State : std::enable_shared_from_this<LoopbackHttpServer::State> {
    // One context per I/O thread, each run by that thread alone, as the connections are dealt
    // out: a connection's steps never run on two threads at once without a strand, and no
    // thread waits on another's queue.
    explicit State(int threads) : ios(contexts(threads)) {
        for (auto& io : ios)
            keep_running.emplace_back(io->get_executor());
    }
    static std::vector<std::unique_ptr<asio::io_context>> contexts(int threads) {
        std::vector<std::unique_ptr<asio::io_context>> made;
        for (int i = 0; i < std::max(threads, 1); ++i)
            made.push_back(std::make_unique<asio::io_context>(1));
        return made;
    }

    HttpAnswerer answerer;
    HttpQuickAnswerer quick_answerer;
    LoopbackHttpLimits limits;
    // Before ios: the connections' frames, destroyed with them, still leave their seats.
    std::unique_ptr<ConnectionRoster> roster;
    std::vector<std::unique_ptr<asio::io_context>> ios;
    // The I/O threads wait for work while the accept loop runs elsewhere.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
    tcp::acceptor acceptor{*ios.front()};
    size_t next_io = 0;
    uint16_t port = 0;
    std::vector<std::thread> threads;

    asio::awaitable<void> accept_loop();
    asio::awaitable<bool> writable(beast::tcp_stream& stream);
    using HeadDeadline = std::optional<std::chrono::steady_clock::time_point>;
    asio::awaitable<bool> read_more(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                    HeadDeadline* head_deadline, bool& waited);
    asio::awaitable<bool> write_fully(beast::tcp_stream& stream, std::string_view bytes,
                                      bool more_follows);
    asio::awaitable<void> serve(beast::tcp_stream stream, ConnectionRoster::Seat seat);
};

// Waits until the socket takes more bytes, or the write time-out: false when it did not.
asio::awaitable<bool> LoopbackHttpServer::State::writable(beast::tcp_stream& stream) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(stream.get_executor(), limits.write_timeout);
    auto outcome = co_await (
        stream.socket().async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable)) ||
        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return outcome.index() == 0 && !std::get<0>(std::get<0>(outcome));
}

// Adds what the socket holds to `buffer`, at once when bytes are there; otherwise it waits until
// the idle time-out (no head begun: `head_deadline` null) or the head's deadline, set at the
// head's first wait. False when the peer closed, failed or the deadline passed. `waited` tells
// whether this suspended.
asio::awaitable<bool> LoopbackHttpServer::State::read_more(beast::tcp_stream& stream,
                                                           beast::flat_buffer& buffer,
                                                           HeadDeadline* head_deadline,
                                                           bool& waited) {
    auto space = buffer.prepare(kHeaderLimit);
    auto got = retry_on_interrupt([&] {
        return ::recv(stream.socket().native_handle(), space.data(), space.size(), MSG_DONTWAIT);
    });
    if (got > 0) {
        buffer.commit(static_cast<size_t>(got));
        co_return true;
    }
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
        co_return false;
    waited = true;
    if (!head_deadline) {
        stream.expires_after(limits.idle_timeout);
    } else {
        if (!*head_deadline)
            *head_deadline = std::chrono::steady_clock::now() + limits.head_timeout;
        stream.expires_at(**head_deadline);
    }
    auto [error, read] =
        co_await stream.async_read_some(space, asio::as_tuple(asio::use_awaitable));
    if (error)
        co_return false;
    buffer.commit(read);
    co_return true;
}

// Sends at once what the socket takes and awaits the rest. `more_follows` lets the kernel hold a
// head back for the body that is sent next.
asio::awaitable<bool> LoopbackHttpServer::State::write_fully(beast::tcp_stream& stream,
                                                             std::string_view bytes,
                                                             bool more_follows) {
    int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more_follows ? MSG_MORE : 0);
    auto sent = retry_on_interrupt(
        [&] { return ::send(stream.socket().native_handle(), bytes.data(), bytes.size(), flags); });
    if (sent < 0 && errno != EAGAIN)
        co_return false;
    bytes.remove_prefix(sent > 0 ? static_cast<size_t>(sent) : 0);
    if (bytes.empty())
        co_return true;
    stream.expires_after(limits.write_timeout);
    auto [error, written] = co_await asio::async_write(stream, asio::buffer(bytes),
                                                       asio::as_tuple(asio::use_awaitable));
    (void)written;
    co_return !error;
}

asio::awaitable<void> LoopbackHttpServer::State::serve(beast::tcp_stream stream,
                                                       ConnectionRoster::Seat seat) {
    OpenConnection open(*roster, seat, stream);
    beast::flat_buffer buffer;
    int answered_in_a_row = 0;
    for (;;) {
        // One deadline per request, set only when it has to wait: between requests the idle
        // time-out, and once a head has begun the head's for the whole head. Bytes already
        // there (the next request, or a pipelined one in the buffer) are parsed at once.
        http::request_parser<http::empty_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.eager(true);
        bool waited = false;
        HeadDeadline head_deadline;
        for (;;) {
            if (buffer.size() > 0) {
                boost::system::error_code parse_error;
                buffer.consume(parser.put(buffer.data(), parse_error));
                if (!parse_error && parser.is_done())
                    break;
                if (parse_error && parse_error != http::error::need_more)
                    co_return;
            }
            bool begun = buffer.size() > 0 || parser.got_some();
            if (!co_await read_more(stream, buffer, begun ? &head_deadline : nullptr, waited))
                co_return;
        }
        // A client that keeps its bytes coming never waits above: let the thread's other
        // connections have a turn now and then.
        if (waited) {
            answered_in_a_row = 0;
        } else if (++answered_in_a_row >= kAnswersBeforeYield) {
            answered_in_a_row = 0;
            co_await asio::post(stream.get_executor(), asio::use_awaitable);
        }
        roster->answering(seat);
        bool keep_alive = parser.get().keep_alive();
        bool head_only = parser.get().method() == http::verb::head;
        auto request = head_of(parser.get());
        std::optional<HttpAnswer> quick;
        if (quick_answerer)
            quick = quick_answerer(request);
        HttpAnswer reply;
        if (quick) {
            reply = std::move(*quick);
        } else {
            // The answer touches the disk: on the blocking pool, so that a slow disk holds up
            // this connection alone, never the endpoint's threads. The job, not this frame,
            // holds the state: the frame lives inside it.
            auto answering =
                run_blocking([self = shared_from_this(), request = std::move(request)] {
                    return self->answerer(request);
                });
            auto answered = co_await std::move(answering);
            if (answered.is_error())
                co_return;
            reply = answered.release_value();
        }
        // Built by appending into one string: this runs for every request.
        std::string head;
        head.reserve(512);
        head += "HTTP/1.1 ";
        head += std::to_string(reply.status);
        head += ' ';
        head += std::string_view(http::obsolete_reason(http::int_to_status(reply.status)));
        head += "\r\n";
        bool has_length = false;
        for (auto& [name, value] : reply.headers) {
            has_length = has_length || equal_ignoring_ascii_case(name, "Content-Length");
            head.append(name).append(": ").append(value).append("\r\n");
        }
        if (!has_length)
            head += "Content-Length: 0\r\n";
        head.append("Date: ").append(http_date()).append("\r\nConnection: ");
        head += keep_alive ? "keep-alive\r\n\r\n" : "close\r\n\r\n";
        auto file = std::make_shared<OwnedFd>(std::move(reply.file));
        uint64_t offset = reply.offset;
        uint64_t remaining = file->valid() && !head_only ? reply.length : 0;
        // A small cached body rides in the head's write; RWF_NOWAIT reads nothing that is not
        // cached, so the disk is never waited for here.
        if (remaining > 0 && remaining <= kInlineBodyBytes) {
            size_t at = head.size();
            head.resize(at + remaining);
            iovec target{head.data() + at, static_cast<size_t>(remaining)};
            auto got = ::preadv2(file->get(), &target, 1, static_cast<off_t>(offset), RWF_NOWAIT);
            if (got == static_cast<ssize_t>(remaining))
                remaining = 0;
            else
                head.resize(at);
        }
        // Cached file pages go from the page cache to the socket with sendfile on this thread;
        // pages that need the disk are read on the blocking pool.
        uint64_t cached_until = offset;
        if (remaining > 0 &&
            range_is_cached(file->get(), offset, std::min(remaining, kCachedSpanBytes)))
            cached_until = offset + std::min(remaining, kCachedSpanBytes);
        if (!co_await write_fully(stream, head, cached_until > offset))
            co_return;
        while (remaining > 0) {
            if (cached_until <= offset) {
                uint64_t span = std::min(remaining, kCachedSpanBytes);
                if (range_is_cached(file->get(), offset, span))
                    cached_until = offset + span;
            }
            if (cached_until > offset) {
                auto at = static_cast<off_t>(offset);
                auto sent = ::sendfile(stream.socket().native_handle(), file->get(), &at,
                                       static_cast<size_t>(cached_until - offset));
                if (sent > 0) {
                    offset += static_cast<uint64_t>(sent);
                    remaining -= static_cast<uint64_t>(sent);
                    continue;
                }
                // The file shrank: close rather than send a short body on a kept connection.
                if (sent == 0)
                    co_return;
                if (errno == EINTR)
                    continue;
                if (errno == EPIPE)
                    discard_pending_pipe_signal();
                if (errno != EAGAIN || !co_await writable(stream))
                    co_return;
                continue;
            }
            // Each job owns what it reads into: a connection closed meanwhile frees nothing the
            // job still uses. The buffer is never zeroed: the read fills it.
            size_t wanted = static_cast<size_t>(std::min<uint64_t>(remaining, kChunkBytes));
            auto reading = spawn_blocking([file, wanted, at = offset] {
                auto chunk = std::make_unique_for_overwrite<std::byte[]>(wanted);
                auto got = pread_full(file->get(), std::span(chunk.get(), wanted), at);
                return std::make_pair(std::move(chunk), got);
            });
            auto chunk = co_await reading.join();
            if (chunk.is_error() || chunk.value().second != static_cast<ssize_t>(wanted))
                co_return;
            stream.expires_after(limits.write_timeout);
            auto [write_error, written] =
                co_await asio::async_write(stream, asio::buffer(chunk.value().first.get(), wanted),
                                           asio::as_tuple(asio::use_awaitable));
            (void)written;
            if (write_error)
                co_return;
            offset += wanted;
            remaining -= wanted;
        }
        if (!keep_alive)
            co_return;
        roster->waiting(seat);
    }
}

asio::awaitable<void> LoopbackHttpServer::State::accept_loop() {
    for (;;) {
        // Dealt out in turn to the I/O threads' contexts.
        tcp::socket socket(*ios[next_io++ % ios.size()]);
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
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        set_cloexec(socket.native_handle());
        // Every answer is complete when written: its last segment must not wait for an ACK.
        boost::system::error_code no_delay_error;
        socket.set_option(tcp::no_delay(true), no_delay_error);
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
    for (auto& io : m_state->ios)
        io->stop();
    for (auto& thread : m_state->threads)
        thread.join();
    // A job still reading keeps the state; the port is given up now all the same.
    boost::system::error_code ignored;
    m_state->acceptor.close(ignored);
}

ErrorOr<std::unique_ptr<LoopbackHttpServer>>
LoopbackHttpServer::start(HttpAnswerer answerer, LoopbackHttpLimits limits, int threads,
                          AcceptLoop accept_loop, HttpQuickAnswerer quick_answerer) {
    auto state = std::make_shared<State>(threads);
    state->answerer = std::move(answerer);
    state->quick_answerer = std::move(quick_answerer);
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
        asio::co_spawn(*state->ios.front(), state->accept_loop(), asio::detached);
    auto* raw = state.get();
    for (auto& io : raw->ios) {
        raw->threads.emplace_back([io = io.get()] {
            // sendfile has no MSG_NOSIGNAL: a peer gone makes it fail with EPIPE here instead.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            io->run();
        });
    }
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
