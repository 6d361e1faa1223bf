#include "db/wal_checkpointer.h"

#include <utility>

#include <fcntl.h>
#include <sqlite3.h>

#include "tessil/fd.h"

namespace pairwick {

WalCheckpointer::WalCheckpointer(std::string database_path, int round_pages, int max_pages)
    : m_path(std::move(database_path)), m_round_pages(round_pages), m_max_pages(max_pages) {}

WalCheckpointer::~WalCheckpointer() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    if (m_writeback_thread.joinable())
        m_writeback_thread.join();
}

void WalCheckpointer::attach(SqliteConnection& writer) {
    sqlite3_wal_hook(writer.handle(), &WalCheckpointer::on_commit, this);
}

void WalCheckpointer::detach(SqliteConnection& writer) {
    // Back to SQLite's own checkpoints on the writer.
    sqlite3_wal_autocheckpoint(writer.handle(), kRoundPages);
}

int WalCheckpointer::on_commit(void* self, sqlite3*, char const*, int log_pages) {
    auto& checkpointer = *static_cast<WalCheckpointer*>(self);
    checkpointer.m_commits.fetch_add(1, std::memory_order_release);
    if (log_pages >= checkpointer.m_max_pages)
        checkpointer.request_round(true);
    else if (log_pages >= checkpointer.m_round_pages)
        checkpointer.request_round(false);
    return SQLITE_OK;
}

void WalCheckpointer::request_round(bool wait_for_it) {
    std::unique_lock lock(m_mutex);
    if (m_stopping)
        return;
    // A round asked for and not yet begun covers this commit too; one under way may not.
    uint64_t const round = m_requested > m_started ? m_requested : ++m_requested;
    if (!m_thread.joinable()) {
        m_thread = std::thread([this] { run(); });
        m_writeback_thread = std::thread([this] { run_writeback(); });
    }
    m_changed.notify_all();
    if (wait_for_it)
        m_changed.wait(lock, [&] { return m_done >= round || m_stopping; });
}

void WalCheckpointer::run() {
    std::unique_lock lock(m_mutex);
    while (true) {
        m_changed.wait(lock, [&] { return m_stopping || m_requested > m_done; });
        if (m_stopping)
            return;
        uint64_t const round = m_requested;
        m_started = round;
        m_round_running = true;
        m_changed.notify_all();
        lock.unlock();
        if (!m_connection) {
            // A connection finds the file's log at its first read.
            auto opened = SqliteConnection::open(m_path);
            if (!opened.is_error() && !opened.value().query_int64("PRAGMA user_version").is_error())
                m_connection.emplace(opened.release_value());
        }
        // A passive round never waits for the writer or a reader; a failed one is retried at the
        // next commit that asks.
        if (m_connection)
            sqlite3_wal_checkpoint_v2(m_connection->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                      nullptr, nullptr);
        lock.lock();
        m_round_running = false;
        m_done = round;
        m_changed.notify_all();
    }
}

void WalCheckpointer::run_writeback() {
    std::unique_lock lock(m_mutex);
    while (true) {
        m_changed.wait(lock, [&] { return m_stopping || m_round_running; });
        if (m_stopping)
            return;
        lock.unlock();
        // The log only: SQLite takes no POSIX locks on it, whereas closing any descriptor of
        // the database file would drop every lock this process holds on that file. Opened per
        // round; a log that cannot be opened is simply not hurried.
        tessil::OwnedFd const log(::open((m_path + "-wal").c_str(), O_RDONLY | O_CLOEXEC));
        lock.lock();
        while (m_round_running && !m_stopping) {
            lock.unlock();
            // Starts the write-back of the dirty pages without waiting for it; durability is
            // still the round's own syncs.
            if (log.valid())
                (void)::sync_file_range(log.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
            lock.lock();
            m_changed.wait_for(lock, kWritebackPause,
                               [&] { return m_stopping || !m_round_running; });
        }
    }
}

} // namespace pairwick
