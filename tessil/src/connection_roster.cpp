/*
 * Keeps at most m_cap connections seated: when a newcomer finds no room, the one waiting longest
 * is shut down, and if all are answering the newcomer is refused. The mutex guards the seats,
 * while owners change their state without it, by compare-and-swap. An admitted connection must
 * leave once, before its descriptor is closed.
 */
#include "tessil/connection_roster.h"

#include <sys/socket.h>

namespace tessil {

std::optional<ConnectionRoster::Seat> ConnectionRoster::admit(int fd) {
    std::lock_guard lock(m_mutex);
    while (m_seated >= m_cap) {
        Member* oldest = nullptr;
        uint64_t oldest_since = kDisplaced;
        for (auto& member : m_members) {
            uint64_t since = member.state.load(std::memory_order_acquire);
            // The lowest tick has waited longest: of 3, 7 and kAnswering, 3 is picked.
            if (member.seated && since != kAnswering && since < oldest_since) {
                oldest = &member;
                oldest_since = since;
            }
        }
        if (!oldest)
            return std::nullopt;
        // Its owner may have begun answering meanwhile: then look again.
        if (!oldest->state.compare_exchange_strong(oldest_since, kDisplaced))
            continue;
        // Still open: its owner leaves the roster, under this lock, before closing it.
        ::shutdown(oldest->fd, SHUT_RDWR);
        // Counted out here, but reusable only after its owner leaves, so m_members may outgrow
        // m_cap.
        oldest->seated = false;
        --m_seated;
    }
    Member* member;
    if (m_free.empty()) {
        member = &m_members.emplace_back();
    } else {
        member = m_free.back();
        m_free.pop_back();
    }
    member->fd = fd;
    member->seated = true;
    member->state.store(m_clock.fetch_add(1) + 1, std::memory_order_release);
    ++m_seated;
    // The seat is the member's address, so members must never move.
    return reinterpret_cast<Seat>(member);
}

void ConnectionRoster::set_state(Seat seat, uint64_t state) {
    auto& current = member_of(seat).state;
    uint64_t seen = current.load(std::memory_order_relaxed);
    // Displaced is final until leave: a late answering or waiting must not undo it.
    while (seen != kDisplaced && !current.compare_exchange_weak(seen, state)) {
    }
}

void ConnectionRoster::answering(Seat seat) {
    set_state(seat, kAnswering);
}

void ConnectionRoster::waiting(Seat seat) {
    set_state(seat, m_clock.fetch_add(1, std::memory_order_relaxed) + 1);
}

void ConnectionRoster::leave(Seat seat) {
    std::lock_guard lock(m_mutex);
    Member& member = member_of(seat);
    // A displaced member was already subtracted in admit.
    if (member.seated)
        --m_seated;
    member.seated = false;
    member.fd = -1;
    member.state.store(kAnswering, std::memory_order_relaxed);
    m_free.push_back(&member);
}

size_t ConnectionRoster::size() const {
    std::lock_guard lock(m_mutex);
    return m_seated;
}

} // namespace tessil
