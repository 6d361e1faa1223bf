#pragma once

// The open connections of a loopback endpoint, for its cap: at the cap a newcomer is admitted
// by closing the connection that has waited longest for a request, so idle connections never
// lock the endpoint; a connection whose request is being answered is never chosen.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace tessil {

class ConnectionRoster {
  public:
    using Seat = uint64_t;

    explicit ConnectionRoster(size_t cap) : m_cap(cap) {}
    ConnectionRoster(const ConnectionRoster&) = delete;
    ConnectionRoster& operator=(const ConnectionRoster&) = delete;

    // Seats the connection on socket `fd`, waiting for its first request. At the cap the one
    // waiting longest is shut down (both ways, so its pending read ends and it closes itself)
    // and loses its seat; none is admitted when every seated connection is being answered.
    std::optional<Seat> admit(int fd);
    // A complete request head arrived: its answer is being made and written.
    void answering(Seat seat);
    // The answer is written; the connection waits for the next request, as the newest waiter.
    void waiting(Seat seat);
    // Called before the connection's socket closes, so no shut-down reaches a reused number.
    void leave(Seat seat);

    size_t size() const;

  private:
    // A connection's own: its state changes per request without the roster's lock; only its
    // owner makes it answering or waiting, and admit only takes a waiting one out.
    struct Member {
        // kAnswering, kDisplaced, or when it began waiting (a tick of m_clock).
        std::atomic<uint64_t> state{0};
        int fd = -1;
        bool seated = false;
    };
    static constexpr uint64_t kAnswering = 0;
    static constexpr uint64_t kDisplaced = UINT64_MAX;
    static Member& member_of(Seat seat) { return *reinterpret_cast<Member*>(seat); }
    void set_state(Seat seat, uint64_t state);

    mutable std::mutex m_mutex;
    size_t m_cap;
    size_t m_seated = 0;
    std::atomic<uint64_t> m_clock{0};
    // A seat is its member's address: a deque never moves what it holds. A member is used again
    // only after its owner has left.
    std::deque<Member> m_members;
    std::vector<Member*> m_free;
};

} // namespace tessil
