#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "db/sqlite_connection.h"

namespace pairwick {

// Copies the write-ahead log back into the catalogue file on a thread of its own, with a
// connection of its own, so that a long run of upserts never stops to checkpoint: SQLite's own
// checkpoint runs on the committing connection, between two chunks, and costs as much as the
// writes themselves (the log is read back, the file written and both synced). While a round
// runs, a second thread starts the write-back of the log early, so that the round's sync of
// the log finds most pages already on disk instead of waiting for all of them.
class WalCheckpointer {
  public:
    // Log pages after which a background round is asked for (SQLite's own threshold).
    static constexpr int kRoundPages = 1000;
    // Log pages after which the committing connection waits for a round that covers its
    // commits, so that the log restarts from its beginning and stays about this long (64 MiB).
    static constexpr int kMaxPages = 16384;
    // Pause between two early write-back requests while a round runs.
    static constexpr std::chrono::milliseconds kWritebackPause{2};

    explicit WalCheckpointer(std::string database_path, int round_pages = kRoundPages,
                             int max_pages = kMaxPages);
    ~WalCheckpointer();
    WalCheckpointer(WalCheckpointer const&) = delete;
    WalCheckpointer& operator=(WalCheckpointer const&) = delete;

    // Makes `writer` hand its commits to this checkpointer in place of SQLite's own; the
    // checkpointer must outlive that use, or `detach` must end it first.
    void attach(SqliteConnection& writer);
    static void detach(SqliteConnection& writer);

    // Commits the attached writer has made; read without a lock, it changes after each commit
    // is in place, so a reader that saw the old count before a look-up may keep what it found.
    uint64_t commits() const { return m_commits.load(std::memory_order_acquire); }

  private:
    static int on_commit(void* self, sqlite3* db, char const* schema, int log_pages);
    void request_round(bool wait_for_it);
    void run();
    void run_writeback();

    std::atomic<uint64_t> m_commits{0};
    std::string m_path;
    int m_round_pages;
    int m_max_pages;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    uint64_t m_requested{0};
    uint64_t m_started{0};
    uint64_t m_done{0};
    bool m_stopping{false};
    bool m_round_running{false};
    std::optional<SqliteConnection> m_connection;
    std::thread m_thread;
    std::thread m_writeback_thread;
};

} // namespace pairwick
