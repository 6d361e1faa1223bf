#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tessil/fd.h"

// Raw TCP connections to 127.0.0.1 for the endpoint's connection tests, and what the kernel
// shows of the server's side of them.

// A connected socket, closed when the object goes; fd() is -1 when the connection failed.
class LoopbackConnection {
  public:
    // Connects to 127.0.0.1:`port` (the connect bounded by a 10 s send time-out). A receive
    // buffer size other than 0 is set before connecting, so it limits the window offered.
    explicit LoopbackConnection(uint16_t port, int receive_buffer = 0);

    int fd() const { return m_fd.get(); }
    uint16_t local_port() const;
    bool send_text(const std::string& text) const;

    struct Received {
        std::string data;
        // True when the server closed the connection (end of stream or reset), false when
        // nothing arrived for 10 s.
        bool closed = false;
    };
    // Everything the server sends until it closes the connection or falls silent.
    Received read_until_closed() const;

  private:
    tessil::OwnedFd m_fd;
};

// Socket states as /proc/net/tcp numbers them.
inline constexpr int kTcpEstablished = 0x01;
inline constexpr int kTcpCloseWait = 0x08;
inline constexpr int kTcpListen = 0x0A;

struct TcpSocketRow {
    uint16_t remote_port = 0;
    int state = 0;
    // For a listening socket: the connections waiting in its backlog.
    uint64_t receive_queue = 0;
};

// The IPv4 sockets of this network namespace whose local address is 127.0.0.1:`port`.
std::vector<TcpSocketRow> loopback_sockets_on_port(uint16_t port);

// Connections the server on `port` holds or has yet to accept: established or half-closed by
// the client, but not closed on the server's side.
size_t server_held_connections(uint16_t port);

// The connections waiting in the backlog of the listener on `port`.
uint64_t listen_backlog(uint16_t port);

// Asks `done` every 10 ms until it says yes or `limit` has passed; returns its last answer.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
