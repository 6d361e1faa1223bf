#include "tessil/connection_roster.h"

#include <sys/socket.h>

namespace tessil {

std::optional<ConnectionRoster::Seat> ConnectionRoster::admit(int fd) {
    std::lock_guard lock(m_mutex);
    if (m_where.size() >= m_cap) {
        if (m_waiting.empty())
            return std::nullopt;
        // Still open: its owner leaves the roster, under this lock, before closing it.
        auto& oldest = m_waiting.front();
        ::shutdown(oldest.fd, SHUT_RDWR);
        m_where.erase(oldest.seat);
        m_waiting.pop_front();
    }
    Seat seat = m_next++;
    m_waiting.push_back({seat, fd});
    m_where.emplace(seat, std::pair{&m_waiting, std::prev(m_waiting.end())});
    return seat;
}

void ConnectionRoster::answering(Seat seat) {
    move_to_end(seat, m_answering);
}

void ConnectionRoster::waiting(Seat seat) {
    move_to_end(seat, m_waiting);
}

void ConnectionRoster::move_to_end(Seat seat, Members& to) {
    std::lock_guard lock(m_mutex);
    auto found = m_where.find(seat);
    if (found == m_where.end())
        return;
    auto& [list, at] = found->second;
    to.splice(to.end(), *list, at);
    list = &to;
}

void ConnectionRoster::leave(Seat seat) {
    std::lock_guard lock(m_mutex);
    auto found = m_where.find(seat);
    if (found == m_where.end())
        return;
    auto& [list, at] = found->second;
    list->erase(at);
    m_where.erase(found);
}

size_t ConnectionRoster::size() const {
    std::lock_guard lock(m_mutex);
    return m_where.size();
}

} // namespace tessil
