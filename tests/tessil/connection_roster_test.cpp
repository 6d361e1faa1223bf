#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <vector>

#include "tessil/connection_roster.h"
#include "tessil/fd.h"

using tessil::ConnectionRoster;
using tessil::OwnedFd;

namespace {

// One end seated in the roster, the other the client's view of it.
struct Pair {
    OwnedFd server;
    OwnedFd client;
};

Pair socket_pair() {
    std::array<int, 2> ends{-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()), 0);
    return {OwnedFd(ends[0]), OwnedFd(ends[1])};
}

// True when the seated end was shut down: the client reads the end of the stream.
bool was_shut_down(const Pair& pair) {
    char byte = 0;
    return ::recv(pair.client.get(), &byte, 1, MSG_DONTWAIT) == 0;
}

} // namespace

TEST(ConnectionRoster, a_newcomer_at_the_cap_displaces_the_connection_idle_longest) {
    ConnectionRoster roster(3);
    std::vector<Pair> pairs;
    std::vector<ConnectionRoster::Seat> seats;
    for (int i = 0; i < 3; ++i) {
        pairs.push_back(socket_pair());
        seats.push_back(roster.admit(pairs.back().server.get()).value());
    }
    // The first has just been answered, so it is the newest waiter; the second waits longest.
    roster.answering(seats[0]);
    roster.waiting(seats[0]);
    pairs.push_back(socket_pair());
    ASSERT_TRUE(roster.admit(pairs.back().server.get()).has_value());
    EXPECT_FALSE(was_shut_down(pairs[0]));
    EXPECT_TRUE(was_shut_down(pairs[1]));
    EXPECT_FALSE(was_shut_down(pairs[2]));
    EXPECT_EQ(roster.size(), 3u);
    // Its owner leaves after the shut-down: nothing else is touched.
    roster.leave(seats[1]);
    EXPECT_EQ(roster.size(), 3u);
}

TEST(ConnectionRoster, a_connection_being_answered_is_never_displaced) {
    ConnectionRoster roster(2);
    auto busy = socket_pair();
    auto idle = socket_pair();
    auto busy_seat = roster.admit(busy.server.get()).value();
    roster.admit(idle.server.get()).value();
    roster.answering(busy_seat);

    auto first = socket_pair();
    ASSERT_TRUE(roster.admit(first.server.get()).has_value());
    EXPECT_TRUE(was_shut_down(idle));
    EXPECT_FALSE(was_shut_down(busy));
    // The newcomer is the only waiter now; the next one takes its place, never the busy one's.
    auto second = socket_pair();
    auto second_seat = roster.admit(second.server.get());
    ASSERT_TRUE(second_seat.has_value());
    EXPECT_TRUE(was_shut_down(first));
    EXPECT_FALSE(was_shut_down(busy));
    // Every seat busy: no one is admitted and no one is shut down.
    roster.answering(*second_seat);
    auto refused = socket_pair();
    EXPECT_FALSE(roster.admit(refused.server.get()).has_value());
    EXPECT_FALSE(was_shut_down(busy));
    EXPECT_FALSE(was_shut_down(second));
    // A seat given up makes room without displacing anyone.
    roster.leave(busy_seat);
    EXPECT_TRUE(roster.admit(refused.server.get()).has_value());
    EXPECT_FALSE(was_shut_down(second));
    EXPECT_EQ(roster.size(), 2u);
}
