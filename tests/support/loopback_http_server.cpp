/*
 * Answers HTTP requests on a loopback socket with whatever a handler returns, one request per
 * connection. The accept thread polls the listener and starts a thread per connection, which
 * parses the request, records it, calls the handler and writes the response. Waits for input go in
 * short polls, so that they notice the stop flag; the destructor sets it, then joins the accept
 * thread and after it the connection threads. One mutex guards the recorded requests and the
 * thread list. The handler runs outside that mutex and may run on several threads at once.
 */
#include "support/loopback_http_server.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <strings.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace pairwick::test {

namespace {

// How long one poll lasts before the stop flag is looked at again.
constexpr int kPollMillis = 50;
// Checked before each read of up to 4096 bytes, so a buffer can reach 65536 + 4096 = 69632 bytes.
constexpr size_t kMaxHeaderBytes = 64 * 1024;

std::string_view standard_reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 416:
        return "Range Not Satisfiable";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Loops because send may take only part of the data. MSG_NOSIGNAL makes a client that has hung up
// an error return here; SIGPIPE would by default end the whole test process.
bool send_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// Waits for readable data; false when stopping or nothing arrived in time.
bool wait_readable(int fd, const std::atomic<bool>& stopping) {
    while (!stopping.load()) {
        pollfd entry{fd, POLLIN, 0};
        int ready = ::poll(&entry, 1, kPollMillis);
        // Also true on a hang-up or socket error, which poll reports unasked; the caller's next
        // recv or accept then finds out which it is.
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
    return false;
}

// Gives nullopt when the client closes early, the server stops or the request line lacks its two
// spaces; the connection is then closed without a reply or a recorded request.
std::optional<HttpRequest> read_request(int fd, const std::atomic<bool>& stopping) {
    std::string buffer;
    size_t header_end;
    // Searches the whole buffer each time, so a blank line split between two reads is still found.
    while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHeaderBytes || !wait_readable(fd, stopping))
            return std::nullopt;
        char chunk[4096];
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0)
            return std::nullopt;
        buffer.append(chunk, static_cast<size_t>(got));
    }
    HttpRequest request;
    std::string_view head(buffer.data(), header_end);
    size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    size_t first_space = request_line.find(' ');
    // Without a first space, npos + 1 wraps to 0 and this search finds nothing either, so one
    // check covers both.
    size_t second_space = request_line.find(' ', first_space + 1);
    if (first_space == std::string_view::npos || second_space == std::string_view::npos)
        return std::nullopt;
    request.method = request_line.substr(0, first_space);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 10 - 3 - 1 = 6
    // characters from 4: "/a?b=1".
    request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
    size_t question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos)
        request.query = request.target.substr(question + 1);
    // The head ends before the blank line, so the last header has no line break after it: the
    // search gives npos, that line is still handled, and then the loop ends. A line without a
    // colon is skipped.
    while (line_end != std::string_view::npos) {
        size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        std::string_view line = head.substr(
            start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    // The reads above may already have taken some or all of the body, so those bytes are kept and
    // only the rest is awaited.
    request.body = buffer.substr(header_end + 4);
    if (auto length = request.header("Content-Length")) {
        size_t wanted = std::stoull(*length);
        while (request.body.size() < wanted) {
            if (!wait_readable(fd, stopping))
                return std::nullopt;
            char chunk[4096];
            ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0)
                return std::nullopt;
            request.body.append(chunk, static_cast<size_t>(got));
        }
        // Cuts off whatever arrived beyond the declared length.
        request.body.resize(wanted);
    }
    return request;
}

} // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // Equal sizes are checked first: a string_view need not end in a null, and strncasecmp
        // must not read past it.
        if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), key.size()) == 0)
            return value;
    }
    return std::nullopt;
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : m_handler(std::move(handler)) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0)
        throw std::runtime_error(fmt::format("socket: {}", std::strerror(errno)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose; getsockname below then writes the chosen port into the same
    // struct.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 64) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Saved first, because close may overwrite errno.
        int error = errno;
        ::close(m_listener);
        throw std::runtime_error(fmt::format("bind/listen: {}", std::strerror(error)));
    }
    m_port = ntohs(address.sin_port);
    // Started last: the loop needs the listening socket, and a throw after this point would
    // destroy a joinable thread, which terminates the process.
    m_accept_thread = std::thread([this] { accept_loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    m_stopping.store(true);
    // Once this thread has ended, no connection can be added, so the list taken below is complete.
    m_accept_thread.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(m_mutex);
        // Taken out under the lock but joined without it: a connection thread may still need the
        // mutex to record its request, and joining while holding it would deadlock.
        connections.swap(m_connections);
    }
    for (auto& connection : connections)
        connection.join();
    ::close(m_listener);
}

std::string LoopbackHttpServer::base_url() const {
    return fmt::format("http://127.0.0.1:{}", m_port);
}

std::vector<HttpRequest> LoopbackHttpServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void LoopbackHttpServer::accept_loop() {
    while (wait_readable(m_listener, m_stopping)) {
        int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Finished threads stay in the list until the destructor joins them.
        std::lock_guard lock(m_mutex);
        m_connections.emplace_back([this, fd] {
            serve(fd);
            ::close(fd);
        });
    }
}

void LoopbackHttpServer::serve(int fd) {
    auto request = read_request(fd, m_stopping);
    if (!request)
        return;
    {
        // Recorded before the handler runs, so a client that has its reply can rely on finding its
        // request in requests(). The lock ends here, which lets the handler call requests()
        // itself.
        std::lock_guard lock(m_mutex);
        m_requests.push_back(*request);
    }
    HttpResponse response = m_handler(*request);

    std::optional<std::uint64_t> length = response.content_length;
    // An explicit content_length is sent as it is, even if it differs from the body, so a test can
    // announce more than it delivers.
    if (!length && !response.body_source)
        length = response.body.size();
    std::string head =
        fmt::format("HTTP/1.1 {} {}\r\n", response.status,
                    response.reason.empty() ? standard_reason(response.status) : response.reason);
    for (const auto& [key, value] : response.headers)
        head += fmt::format("{}: {}\r\n", key, value);
    if (length)
        head += fmt::format("Content-Length: {}\r\n", *length);
    head += "Connection: close\r\n\r\n";
    if (!send_all(fd, head.data(), head.size()))
        return;

    // With no stall the limit is never reached. With stall_after 300000, a source that fills its
    // buffer is asked for 262144 bytes, then for 300000 - 262144 = 37856. A value of 0 sends the
    // headers alone.
    std::uint64_t limit = response.stall_after.value_or(UINT64_MAX);
    std::uint64_t offset = 0;
    if (request->method != "HEAD") {
        if (response.body_source) {
            std::vector<char> chunk(256 * 1024);
            while (offset < limit && !m_stopping.load()) {
                size_t capacity =
                    static_cast<size_t>(std::min<std::uint64_t>(chunk.size(), limit - offset));
                size_t filled = response.body_source(offset, chunk.data(), capacity);
                // Ends on the end of the body or a failed send; a source may fill less than was
                // asked, so the offset moves by what it gave.
                if (filled == 0 || !send_all(fd, chunk.data(), filled))
                    break;
                offset += filled;
            }
        } else {
            size_t count =
                static_cast<size_t>(std::min<std::uint64_t>(response.body.size(), limit));
            if (!send_all(fd, response.body.data(), count))
                return;
        }
    }
    if (response.stall_after) {
        // Hold the connection open without sending until the client hangs up.
        while (wait_readable(fd, m_stopping)) {
            char discard[1024];
            if (::recv(fd, discard, sizeof discard, 0) <= 0)
                break;
        }
        return;
    }
    ::shutdown(fd, SHUT_WR);
}

} // namespace pairwick::test
