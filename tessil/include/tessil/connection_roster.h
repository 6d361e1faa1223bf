#pragma once

// The open connections of a loopback endpoint, for its cap: at the cap a newcomer is admitted
// by closing the connection that has waited longest for a request, so idle connections never
// lock the endpoint; a connection whose request is being answered is never chosen.

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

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
    struct Member {
        Seat seat;
        int fd;
    };
    using Members = std::list<Member>;

    // The seated connection goes to the end of `to`; a seat already gone is left alone.
    void move_to_end(Seat seat, Members& to);

    mutable std::mutex m_mutex;
    size_t m_cap;
    Seat m_next = 0;
    // Front: waiting longest.
    Members m_waiting;
    Members m_answering;
    std::unordered_map<Seat, std::pair<Members*, Members::iterator>> m_where;
};

} // namespace tessil
