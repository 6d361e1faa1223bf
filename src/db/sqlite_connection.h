#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessil/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace pairwick {

class SqliteConnection;

// How a bound text or blob is held: copied by SQLite, or borrowed, the caller keeping it alive
// and unchanged until the statement has run and is bound anew, reset with its bindings cleared,
// or finalised (a 768-float vector text is worth not copying).
enum class Binding { Copied, Borrowed };

// One prepared statement. An owned statement is finalised on destruction; a cached one is
// reset, its bindings cleared, and handed back to its connection's cache.
class SqliteStatement {
  public:
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement& operator=(SqliteStatement&&) = delete;
    ~SqliteStatement();

    tessil::ErrorOr<void> bind_null(int index);
    tessil::ErrorOr<void> bind_int64(int index, int64_t value);
    tessil::ErrorOr<void> bind_double(int index, double value);
    tessil::ErrorOr<void> bind_text(int index, std::string_view text,
                                    Binding binding = Binding::Copied);
    tessil::ErrorOr<void> bind_blob(int index, std::span<uint8_t const> bytes,
                                    Binding binding = Binding::Copied);

    // True when a row is ready, false when the statement is done.
    tessil::ErrorOr<bool> step();
    // Runs to completion, discarding rows.
    tessil::ErrorOr<void> execute();
    tessil::ErrorOr<void> reset();

    // Column access of the current row; the index is zero-based.
    int column_type(int index) const;
    int64_t column_int64(int index) const;
    double column_double(int index) const;
    std::string_view column_text(int index) const;
    std::span<uint8_t const> column_blob(int index) const;
    std::string_view column_name(int index) const;

  private:
    friend class SqliteConnection;
    SqliteStatement(SqliteConnection& connection, sqlite3_stmt* statement, bool cached)
        : m_connection(&connection), m_statement(statement), m_cached(cached) {}
    tessil::ErrorOr<void> check_bind(int code);

    SqliteConnection* m_connection;
    sqlite3_stmt* m_statement;
    bool m_cached;
};

// One SQLite connection opened read-write (file created when missing), URI names allowed,
// without SQLite's own mutex (the owner serialises use), extended result codes on, with a
// 5000 ms busy time-out and a cache of up to 16 prepared statements.
class SqliteConnection {
  public:
    static constexpr size_t kStatementCacheCapacity = 16;
    static constexpr int kBusyTimeoutMs = 5000;

    static tessil::ErrorOr<SqliteConnection> open(std::string const& path);

    SqliteConnection(SqliteConnection&& other) noexcept;
    SqliteConnection& operator=(SqliteConnection&& other) noexcept;
    ~SqliteConnection();

    tessil::ErrorOr<void> execute(char const* sql);
    tessil::ErrorOr<SqliteStatement> prepare(std::string_view sql);
    tessil::ErrorOr<SqliteStatement> prepare_cached(std::string_view sql);
    // The first column of the first row as a 64-bit integer.
    tessil::ErrorOr<int64_t> query_int64(std::string_view sql);

    bool is_read_only() const;
    std::string last_error_text() const;
    sqlite3* handle() const { return m_db; }

  private:
    friend class SqliteStatement;
    explicit SqliteConnection(sqlite3* db) : m_db(db) {}
    void give_back(sqlite3_stmt* statement);
    void close();

    struct CachedEntry {
        std::string sql;
        sqlite3_stmt* statement{nullptr};
        bool in_use{false};
        uint64_t last_use{0};
    };

    sqlite3* m_db{nullptr};
    std::vector<CachedEntry> m_cache;
    uint64_t m_use_clock{0};
};

} // namespace pairwick
