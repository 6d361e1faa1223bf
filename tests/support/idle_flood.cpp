/*
 * Puts two kinds of load on a loopback endpoint: sockets that stay silent, and identical requests
 * on separate connections. The caller of the first owns the returned connections, which stay open
 * for as long as it keeps them; the second closes its own on return.
 */
#include "support/idle_flood.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace pairwick::testing {

std::vector<LoopbackConnection> open_idle_connections(uint16_t port, size_t count) {
    std::vector<LoopbackConnection> flood;
    flood.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        flood.emplace_back(port);
        if (flood.back().fd() < 0) {
            ADD_FAILURE() << "connection " << i << " failed";
            // Drops the failed connection, so the returned ones all have a valid descriptor.
            flood.pop_back();
            break;
        }
    }
    EXPECT_TRUE(wait_until([&] { return listen_backlog(port) == 0; }, std::chrono::seconds(60)));
    return flood;
}

std::vector<std::optional<RawReply>>
request_on_fresh_connections(uint16_t port, const std::string& request, size_t count) {
    std::vector<std::unique_ptr<RawHttpClient>> clients;
    for (size_t i = 0; i < count; ++i)
        clients.push_back(std::make_unique<RawHttpClient>(port));
    // All sent before any is read: the endpoint has every one to answer at once.
    std::vector<bool> sent;
    for (auto& client : clients)
        sent.push_back(client->send(request));
    std::vector<std::optional<RawReply>> replies;
    // A failed send gives nullopt at its own index, without a wait for a reply.
    for (size_t i = 0; i < count; ++i)
        replies.push_back(sent[i] ? clients[i]->read_reply() : std::nullopt);
    return replies;
}

} // namespace pairwick::testing
