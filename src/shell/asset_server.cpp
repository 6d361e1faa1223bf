#include "shell/asset_server.h"

#include "tessil/random.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "tessil/fd.h"
#include "tessil/log.h"
#include "tessil/runtime.h"
#include "tessil/text.h"

namespace pairwick {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;

namespace {

constexpr size_t kChunkBytes = 256 * 1024;
constexpr size_t kHeaderLimit = 16 * 1024;
constexpr int kThreads = 2;
// Each connection holds a descriptor. The page opens a few at a time (a browser keeps about six
// per host), so 256 never turns it away; under a low soft limit a quarter of it still leaves the
// rest to the catalogue, the decoders and a scan's walk.
constexpr size_t kMaxConnections = 256;

// Decodes %XX escapes; none for a broken escape or a NUL byte.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size())
                return std::nullopt;
            int high = tessil::hex_digit_value(text[i + 1]);
            int low = tessil::hex_digit_value(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        if (c == '\0')
            return std::nullopt;
        out += c;
    }
    return out;
}

std::string_view mime_type_for(const fs::path& path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
        {".png", "image/png"},         {".gif", "image/gif"},
        {".webp", "image/webp"},       {".bmp", "image/bmp"},
        {".svg", "image/svg+xml"},     {".avif", "image/avif"},
        {".mp4", "video/mp4"},         {".m4v", "video/mp4"},
        {".mov", "video/quicktime"},   {".webm", "video/webm"},
        {".mkv", "video/x-matroska"},  {".mp3", "audio/mpeg"},
        {".m4a", "audio/mp4"},         {".aac", "audio/aac"},
        {".wav", "audio/wav"},         {".flac", "audio/flac"},
        {".ogg", "audio/ogg"},         {".opus", "audio/ogg"},
        {".pdf", "application/pdf"},   {".txt", "text/plain; charset=utf-8"},
        {".json", "application/json"}, {".m3u8", "application/vnd.apple.mpegurl"},
        {".ts", "video/mp2t"},
    };
    std::string ext = path.extension().string();
    for (auto& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& [suffix, type] : kTypes) {
        if (ext == suffix)
            return type;
    }
    return "application/octet-stream";
}

struct ByteRange {
    uint64_t first;
    uint64_t last; // inclusive
};

enum class RangeKind { None, Satisfiable, Unsatisfiable };

// A single "bytes=" range; several ranges or a malformed header are treated as no range (the
// whole file is sent), as HTTP allows.
RangeKind parse_range(std::string_view header, uint64_t size, ByteRange& range) {
    constexpr std::string_view kPrefix = "bytes=";
    if (header.substr(0, kPrefix.size()) != kPrefix)
        return RangeKind::None;
    auto spec = header.substr(kPrefix.size());
    while (!spec.empty() && spec.front() == ' ')
        spec.remove_prefix(1);
    while (!spec.empty() && spec.back() == ' ')
        spec.remove_suffix(1);
    if (spec.find(',') != std::string_view::npos)
        return RangeKind::None;
    auto dash = spec.find('-');
    if (dash == std::string_view::npos)
        return RangeKind::None;
    auto first_text = spec.substr(0, dash);
    auto last_text = spec.substr(dash + 1);
    if (first_text.empty()) {
        auto suffix = tessil::parse_decimal<uint64_t>(last_text);
        if (!suffix)
            return RangeKind::None;
        if (*suffix == 0 || size == 0)
            return RangeKind::Unsatisfiable;
        range = {size - std::min(*suffix, size), size - 1};
        return RangeKind::Satisfiable;
    }
    auto first = tessil::parse_decimal<uint64_t>(first_text);
    if (!first)
        return RangeKind::None;
    uint64_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
        auto parsed = tessil::parse_decimal<uint64_t>(last_text);
        if (!parsed || *parsed < *first)
            return RangeKind::None;
        last = std::min(*parsed, last);
    }
    if (*first >= size)
        return RangeKind::Unsatisfiable;
    range = {*first, last};
    return RangeKind::Satisfiable;
}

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

} // namespace

std::string percent_encode_component(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        bool unreserved = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
        if (unreserved)
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Shared with the blocking jobs of its connections: a job still reading when the server goes
// keeps it alive until it ends.
struct AssetServer::State : std::enable_shared_from_this<AssetServer::State> {
    std::shared_ptr<AssetScope> scope;
    std::string token;
    AssetServerLimits limits;
    size_t max_connections = kMaxConnections;
    // Before io: the connections' frames, destroyed with it, still count themselves out.
    std::atomic<size_t> open_connections{0};
    asio::io_context io{kThreads};
    tcp::acceptor acceptor{io};
    uint16_t port = 0;
    std::vector<std::thread> threads;

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(beast::tcp_stream stream);
    // The status line and headers, plus the byte range to send after them (none for no body).
    struct Answer {
        unsigned status = 200;
        std::string headers;
        tessil::OwnedFd file;
        uint64_t offset = 0;
        uint64_t length = 0;
    };
    Answer answer(const http::request<http::empty_body>& request);
};

namespace {

std::string_view reason_text(unsigned status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 416:
        return "Range Not Satisfiable";
    default:
        return "Internal Server Error";
    }
}

} // namespace

AssetServer::State::Answer
AssetServer::State::answer(const http::request<http::empty_body>& request) {
    Answer result;
    // Refusals carry the CORS header too, so the page's fetch sees the status instead of a
    // network error.
    auto plain = [&](unsigned status, std::string extra = {}) {
        result.status = status;
        result.headers = fmt::format("Content-Length: 0\r\n{}", extra);
        if (extra.find("Access-Control-Allow-Origin") == std::string::npos)
            result.headers += "Access-Control-Allow-Origin: app://localhost\r\n";
        return std::move(result);
    };
    // The page's fetch with a Range header is preflighted.
    if (request.method() == http::verb::options)
        return plain(204, "Access-Control-Allow-Origin: app://localhost\r\n"
                          "Access-Control-Allow-Methods: GET, HEAD\r\n"
                          "Access-Control-Allow-Headers: Range\r\n"
                          "Access-Control-Max-Age: 600\r\n");
    if (request.method() != http::verb::get && request.method() != http::verb::head)
        return plain(405, "Allow: GET, HEAD\r\n");

    std::string_view target = request.target();
    auto query = target.find_first_of("?#");
    if (query != std::string_view::npos)
        target = target.substr(0, query);
    // /{token}/asset/{encoded path}
    if (target.size() < 1 || target.front() != '/')
        return plain(400);
    target.remove_prefix(1);
    auto slash = target.find('/');
    if (slash == std::string_view::npos ||
        !tessil::equal_in_constant_time(target.substr(0, slash), token))
        return plain(404);
    target.remove_prefix(slash + 1);
    constexpr std::string_view kAsset = "asset/";
    if (target.substr(0, kAsset.size()) != kAsset)
        return plain(404);
    auto decoded = percent_decode(target.substr(kAsset.size()));
    if (!decoded)
        return plain(400);
    fs::path path(*decoded);
    if (!path.is_absolute())
        return plain(400);
    if (!scope->contains(path))
        return plain(403);

    char real_buffer[PATH_MAX];
    if (::realpath(path.c_str(), real_buffer) == nullptr)
        return plain(errno == ENOENT || errno == ENOTDIR ? 404 : 403);
    fs::path real(real_buffer);
    if (!scope->contains(real))
        return plain(403);
    tessil::OwnedFd file(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file.valid())
        return plain(errno == ENOENT ? 404 : 403);
    struct stat info {};
    if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return plain(404);
    uint64_t size = static_cast<uint64_t>(info.st_size);

    std::string common = fmt::format(
        "Content-Type: {}\r\nAccept-Ranges: bytes\r\n"
        "Access-Control-Allow-Origin: app://localhost\r\n"
        "Access-Control-Expose-Headers: Content-Range, Content-Length, Accept-Ranges\r\n"
        "Cache-Control: no-cache\r\n",
        mime_type_for(real));
    ByteRange range{};
    auto range_header = request[http::field::range];
    auto kind = range_header.empty() ? RangeKind::None : parse_range(range_header, size, range);
    if (kind == RangeKind::Unsatisfiable)
        return plain(416, fmt::format("Content-Range: bytes */{}\r\n", size));
    if (kind == RangeKind::Satisfiable) {
        result.status = 206;
        result.offset = range.first;
        result.length = range.last - range.first + 1;
        result.headers = fmt::format("{}Content-Range: bytes {}-{}/{}\r\nContent-Length: {}\r\n",
                                     common, range.first, range.last, size, result.length);
    } else {
        result.status = 200;
        result.length = size;
        result.headers = fmt::format("{}Content-Length: {}\r\n", common, size);
    }
    if (request.method() == http::verb::head) {
        result.length = 0;
        return result;
    }
    result.file = std::move(file);
    return result;
}

namespace {

// A connection counted from its accept; it is counted out before its socket closes, so a client
// that sees the close may connect again at once.
class OpenConnection {
  public:
    OpenConnection(std::atomic<size_t>& count, beast::tcp_stream& stream)
        : m_count(count), m_stream(stream) {}
    ~OpenConnection() {
        m_count.fetch_sub(1);
        boost::system::error_code ignored;
        m_stream.socket().close(ignored);
    }
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;

  private:
    std::atomic<size_t>& m_count;
    beast::tcp_stream& m_stream;
};

} // namespace

asio::awaitable<void> AssetServer::State::serve(beast::tcp_stream stream) {
    OpenConnection open(open_connections, stream);
    beast::flat_buffer buffer;
    for (;;) {
        // Between requests only the idle time-out applies; once a head has begun, the head's.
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
        bool keep_alive = parser.get().keep_alive();
        // The scope check, the real path and the open touch the disk: on the blocking pool, so
        // that a slow disk holds up this connection alone, never the endpoint's two threads.
        // The job, not this frame, holds the state: the frame lives inside it.
        auto answering =
            tessil::run_blocking([self = shared_from_this(), request = parser.release()] {
                return self->answer(request);
            });
        auto answered = co_await std::move(answering);
        if (answered.is_error())
            co_return;
        auto reply = answered.release_value();
        auto file = std::make_shared<tessil::OwnedFd>(std::move(reply.file));
        std::string head = fmt::format("HTTP/1.1 {} {}\r\n{}Connection: {}\r\n\r\n", reply.status,
                                       reason_text(reply.status), reply.headers,
                                       keep_alive ? "keep-alive" : "close");
        stream.expires_after(limits.write_timeout);
        auto [head_error, head_bytes] = co_await asio::async_write(
            stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
        (void)head_bytes;
        if (head_error)
            co_return;
        uint64_t offset = reply.offset;
        uint64_t remaining = file->valid() ? reply.length : 0;
        while (remaining > 0) {
            size_t wanted = static_cast<size_t>(std::min<uint64_t>(remaining, kChunkBytes));
            // Each job owns what it reads into: a connection closed meanwhile frees nothing
            // the job still uses.
            auto reading = tessil::run_blocking([file, wanted, offset] {
                std::vector<char> chunk(wanted);
                auto got = tessil::pread_full(file->get(), std::as_writable_bytes(std::span(chunk)),
                                              offset);
                chunk.resize(got > 0 ? static_cast<size_t>(got) : 0);
                return chunk;
            });
            auto chunk = co_await std::move(reading);
            // The file shrank: close rather than send a short body on a kept connection.
            if (chunk.is_error() || chunk.value().empty())
                co_return;
            stream.expires_after(limits.write_timeout);
            auto [write_error, written] = co_await asio::async_write(
                stream, asio::buffer(chunk.value()), asio::as_tuple(asio::use_awaitable));
            (void)written;
            if (write_error)
                co_return;
            offset += chunk.value().size();
            remaining -= chunk.value().size();
        }
        if (!keep_alive)
            co_return;
    }
}

asio::awaitable<void> AssetServer::State::accept_loop() {
    for (;;) {
        // A strand per connection: the stream's time-outs run beside its reads and writes.
        tcp::socket socket(asio::make_strand(io));
        auto [error] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
        if (error == asio::error::operation_aborted)
            co_return;
        if (error) {
            // EMFILE and friends: pause instead of spinning.
            asio::steady_timer pause(io, std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        set_cloexec(socket.native_handle());
        if (open_connections.load() >= max_connections) {
            // Over the cap: closed at once rather than left waiting unanswered in the backlog.
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        open_connections.fetch_add(1);
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serve(beast::tcp_stream(std::move(socket))), asio::detached);
    }
}

AssetServer::AssetServer(std::shared_ptr<State> state) : m_state(std::move(state)) {}

AssetServer::~AssetServer() {
    m_state->io.stop();
    for (auto& thread : m_state->threads)
        thread.join();
    // A job still reading keeps the state; the port is given up now all the same.
    boost::system::error_code ignored;
    m_state->acceptor.close(ignored);
}

tessil::ErrorOr<std::unique_ptr<AssetServer>> AssetServer::start(std::shared_ptr<AssetScope> scope,
                                                                 AssetServerLimits limits) {
    auto state = std::make_shared<State>();
    state->scope = std::move(scope);
    state->max_connections = limits.max_connections.value_or(default_max_connections());
    state->limits = limits;
    state->token = tessil::random_hex(16);
    boost::system::error_code error;
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    state->acceptor.open(endpoint.protocol(), error);
    if (!error)
        state->acceptor.bind(endpoint, error);
    if (!error)
        state->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        return tessil::Error::formatted("asset endpoint: {}", error.message());
    set_cloexec(state->acceptor.native_handle());
    state->port = state->acceptor.local_endpoint().port();
    asio::co_spawn(state->io, state->accept_loop(), asio::detached);
    auto* raw = state.get();
    for (int i = 0; i < kThreads; ++i)
        raw->threads.emplace_back([raw] { raw->io.run(); });
    return std::unique_ptr<AssetServer>(new AssetServer(std::move(state)));
}

uint16_t AssetServer::port() const {
    return m_state->port;
}

std::string AssetServer::base_url() const {
    return fmt::format("http://127.0.0.1:{}/{}/asset/", m_state->port, m_state->token);
}

std::string AssetServer::url_for(const fs::path& path) const {
    return base_url() + percent_encode_component(path.string());
}

} // namespace pairwick
