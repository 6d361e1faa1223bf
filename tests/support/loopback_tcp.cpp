#include "support/loopback_tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace {

void set_time_out(int fd, int option, int seconds) {
    timeval limit{};
    limit.tv_sec = seconds;
    ::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit);
}

} // namespace

LoopbackConnection::LoopbackConnection(uint16_t port, int receive_buffer) {
    // Held locally until connect succeeds: an early return closes the socket and leaves m_fd
    // without one.
    tessil::OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return;
    // Both time-outs are set before connecting, since on Linux the send time-out also bounds
    // connect.
    set_time_out(fd.get(), SO_SNDTIMEO, 10);
    set_time_out(fd.get(), SO_RCVTIMEO, 10);
    if (receive_buffer > 0)
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return;
    m_fd = std::move(fd);
}

uint16_t LoopbackConnection::local_port() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 0;
    return ntohs(address.sin_port);
}

bool LoopbackConnection::send_text(const std::string& text) const {
    size_t sent = 0;
    while (sent < text.size()) {
        auto wrote = tessil::retry_on_interrupt([&] {
            return ::send(m_fd.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        });
        // A time-out counts as failure too, even when part of the text has gone out.
        if (wrote <= 0)
            return false;
        sent += static_cast<size_t>(wrote);
    }
    return true;
}

LoopbackConnection::Received LoopbackConnection::read_until_closed() const {
    Received received;
    char buffer[64 * 1024];
    for (;;) {
        auto got = tessil::retry_on_interrupt(
            [&] { return ::recv(m_fd.get(), buffer, sizeof buffer, 0); });
        if (got > 0) {
            received.data.append(buffer, static_cast<size_t>(got));
            continue;
        }
        // A receive time-out returns -1 with EAGAIN, which leaves this false; data received before
        // it is still returned.
        received.closed = got == 0 || errno == ECONNRESET;
        return received;
    }
}

// A client's own end has this port as its remote one, so it is not listed and a connection gives
// one row.
std::vector<TcpSocketRow> loopback_sockets_on_port(uint16_t port) {
    std::vector<TcpSocketRow> rows;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        if (!(fields >> slot >> local >> remote >> state >> queues))
            continue;
        // "0100007F:1F90": the address and port in hex, the address in network order.
        auto local_colon = local.find(':');
        auto remote_colon = remote.find(':');
        // The queues are "send:receive" in hex: "00000000:00000003" on a listener means three
        // connections waiting. Likewise port 1F90 is 8080.
        auto queue_colon = queues.find(':');
        if (local_colon == std::string::npos || remote_colon == std::string::npos ||
            queue_colon == std::string::npos || local.substr(0, local_colon) != "0100007F" ||
            std::stoul(local.substr(local_colon + 1), nullptr, 16) != port)
            continue;
        rows.push_back({
            .remote_port =
                static_cast<uint16_t>(std::stoul(remote.substr(remote_colon + 1), nullptr, 16)),
            .state = static_cast<int>(std::stoul(state, nullptr, 16)),
            .receive_queue = std::stoull(queues.substr(queue_colon + 1), nullptr, 16),
        });
    }
    return rows;
}

// Each comparison adds 0 or 1. Connections still in the backlog count as well, because the kernel
// establishes them before the server accepts them.
size_t server_held_connections(uint16_t port) {
    size_t held = 0;
    for (const auto& row : loopback_sockets_on_port(port))
        held += row.state == kTcpEstablished || row.state == kTcpCloseWait;
    return held;
}

// Also 0 when nothing listens on the port, so an empty backlog does not prove that a server is
// running.
uint64_t listen_backlog(uint16_t port) {
    for (const auto& row : loopback_sockets_on_port(port)) {
        if (row.state == kTcpListen)
            return row.receive_queue;
    }
    return 0;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // Asks once more at the deadline, as the condition may have come true since the last
        // check. The limit does not interrupt `done` itself.
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
