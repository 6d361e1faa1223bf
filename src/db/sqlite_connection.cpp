/*
 * Runs SQL through SQLite: a connection hands out prepared statements, the caller binds values,
 * steps through rows and reads columns, and a failed bind, prepare or step comes back as an error
 * with the connection's message. A statement from the cache is marked in use, and its destructor
 * returns it through give_back; an uncached one is finalised. Statements keep a plain pointer to
 * their connection, so the connection must neither move nor close while one is alive. Nothing here
 * locks, and the cache and error message are shared by the whole connection, so its users must
 * take turns.
 */
#include "db/sqlite_connection.h"

#include <algorithm>
#include <utility>

#include <sqlite3.h>

#include "tessil/panic.h"

namespace pairwick {

// Nulling the source leaves one owner: its destructor then returns early instead of releasing the
// same statement a second time.
SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : m_connection(other.m_connection), m_statement(std::exchange(other.m_statement, nullptr)),
      m_cached(other.m_cached) {}

SqliteStatement::~SqliteStatement() {
    if (!m_statement)
        return;
    if (m_cached) {
        m_connection->give_back(m_statement);
        return;
    }
    sqlite3_finalize(m_statement);
}

// The message belongs to the connection, and a later SQLite call can replace it, so it is fetched
// as soon as the code shows a failure.
tessil::ErrorOr<void> SqliteStatement::check_bind(int code) {
    if (code != SQLITE_OK)
        return tessil::Error(m_connection->last_error_text());
    return {};
}

// Bind indexes follow SQLite and start at 1, whereas the column accessors start at 0.
tessil::ErrorOr<void> SqliteStatement::bind_null(int index) {
    return check_bind(sqlite3_bind_null(m_statement, index));
}

tessil::ErrorOr<void> SqliteStatement::bind_int64(int index, int64_t value) {
    return check_bind(sqlite3_bind_int64(m_statement, index, value));
}

tessil::ErrorOr<void> SqliteStatement::bind_double(int index, double value) {
    return check_bind(sqlite3_bind_double(m_statement, index, value));
}

namespace {

// With SQLITE_TRANSIENT SQLite copies the bytes before the bind call returns; with SQLITE_STATIC
// it keeps the bare pointer and reads it when the statement runs.
sqlite3_destructor_type destructor_for(Binding binding) {
    return binding == Binding::Borrowed ? SQLITE_STATIC : SQLITE_TRANSIENT;
}

} // namespace

tessil::ErrorOr<void> SqliteStatement::bind_text(int index, std::string_view text,
                                                 Binding binding) {
    return check_bind(sqlite3_bind_text64(m_statement, index, text.data(), text.size(),
                                          destructor_for(binding), SQLITE_UTF8));
}

tessil::ErrorOr<void> SqliteStatement::bind_blob(int index, std::span<uint8_t const> bytes,
                                                 Binding binding) {
    // A null pointer would bind NULL; an empty list is an empty blob.
    static uint8_t const kEmpty = 0;
    void const* data = bytes.empty() ? &kEmpty : bytes.data();
    return check_bind(
        sqlite3_bind_blob64(m_statement, index, data, bytes.size(), destructor_for(binding)));
}

tessil::ErrorOr<bool> SqliteStatement::step() {
    int const code = sqlite3_step(m_statement);
    if (code == SQLITE_ROW)
        return true;
    if (code == SQLITE_DONE)
        return false;
    return tessil::Error(m_connection->last_error_text());
}

tessil::ErrorOr<void> SqliteStatement::execute() {
    while (TRY(step())) {
    }
    return {};
}

tessil::ErrorOr<void> SqliteStatement::reset() {
    // sqlite3_reset repeats the error of the last step, so a failure here can mean that the
    // earlier run failed. Bindings survive a reset.
    if (sqlite3_reset(m_statement) != SQLITE_OK)
        return tessil::Error(m_connection->last_error_text());
    return {};
}

int SqliteStatement::column_type(int index) const {
    return sqlite3_column_type(m_statement, index);
}

int64_t SqliteStatement::column_int64(int index) const {
    return sqlite3_column_int64(m_statement, index);
}

double SqliteStatement::column_double(int index) const {
    return sqlite3_column_double(m_statement, index);
}

std::string_view SqliteStatement::column_text(int index) const {
    // The text is fetched before its length, because the fetch may convert the value and so change
    // the byte count. The view points into SQLite's memory and ends with the next step, reset or
    // finalise.
    auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(m_statement, index));
    int const length = sqlite3_column_bytes(m_statement, index);
    if (!text)
        return {};
    return {text, static_cast<size_t>(length)};
}

std::span<uint8_t const> SqliteStatement::column_blob(int index) const {
    auto const* blob = static_cast<uint8_t const*>(sqlite3_column_blob(m_statement, index));
    int const length = sqlite3_column_bytes(m_statement, index);
    // SQL NULL and a zero-length blob both arrive as a null pointer and give an empty span;
    // column_type tells them apart.
    if (!blob)
        return {};
    return {blob, static_cast<size_t>(length)};
}

std::string_view SqliteStatement::column_name(int index) const {
    char const* name = sqlite3_column_name(m_statement, index);
    return name ? std::string_view(name) : std::string_view();
}

tessil::ErrorOr<SqliteConnection> SqliteConnection::open(std::string const& path) {
    sqlite3* db = nullptr;
    int const flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                      SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    int const code = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (code != SQLITE_OK) {
        // The message lives in the handle, so it is copied before the close. The handle is null
        // when SQLite could not allocate it, and then only the code can be turned into text.
        std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
        sqlite3_close(db);
        return tessil::Error(std::move(text));
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    return SqliteConnection(db);
}

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr)), m_cache(std::move(other.m_cache)),
      m_use_clock(other.m_use_clock) {
    other.m_cache.clear();
}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
    if (this != &other) {
        // The old handle and its cached statements are released first, since overwriting the
        // members would leak them.
        close();
        m_db = std::exchange(other.m_db, nullptr);
        m_cache = std::move(other.m_cache);
        other.m_cache.clear();
        m_use_clock = other.m_use_clock;
    }
    return *this;
}

SqliteConnection::~SqliteConnection() {
    close();
}

// Cached statements are finalised even when marked in use, so none may still be held.
// sqlite3_close_v2 puts off the real close while uncached statements remain. A second call finds
// an empty cache and a null handle and does nothing.
void SqliteConnection::close() {
    for (auto& entry : m_cache)
        sqlite3_finalize(entry.statement);
    m_cache.clear();
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
}

std::string SqliteConnection::last_error_text() const {
    return sqlite3_errmsg(m_db);
}

bool SqliteConnection::is_read_only() const {
    // SQLite answers -1 for an unknown database name, which counts as not read-only here.
    return sqlite3_db_readonly(m_db, "main") == 1;
}

tessil::ErrorOr<void> SqliteConnection::execute(char const* sql) {
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        return tessil::Error(last_error_text());
    return {};
}

tessil::ErrorOr<SqliteStatement> SqliteConnection::prepare(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
        SQLITE_OK)
        return tessil::Error(last_error_text());
    // SQLite reports success with a null statement for text that holds no SQL, such as a lone
    // comment; that counts as a programming error.
    VERIFY(statement != nullptr);
    return SqliteStatement(*this, statement, false);
}

tessil::ErrorOr<SqliteStatement> SqliteConnection::prepare_cached(std::string_view sql) {
    ++m_use_clock;
    for (auto& entry : m_cache) {
        // An entry in use is skipped even when its SQL matches, so two holders of the same SQL get
        // separate statements and the cache may list that SQL twice.
        if (!entry.in_use && entry.sql == sql) {
            entry.in_use = true;
            entry.last_use = m_use_clock;
            return SqliteStatement(*this, entry.statement, true);
        }
    }
    sqlite3_stmt* statement = nullptr;
    // Compiled before any eviction, so bad SQL leaves the cache as it was.
    if (sqlite3_prepare_v3(m_db, sql.data(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK)
        return tessil::Error(last_error_text());
    VERIFY(statement != nullptr);
    if (m_cache.size() >= kStatementCacheCapacity) {
        // Evict the least recently used statement that nobody holds.
        auto victim = m_cache.end();
        for (auto it = m_cache.begin(); it != m_cache.end(); ++it) {
            // With last uses 3, 5 and 7, and the entry at 3 still held, the entry at 5 is evicted.
            if (!it->in_use && (victim == m_cache.end() || it->last_use < victim->last_use))
                victim = it;
        }
        // When each entry is held, the new statement goes out uncached and is finalised by its
        // destructor.
        if (victim == m_cache.end())
            return SqliteStatement(*this, statement, false);
        sqlite3_finalize(victim->statement);
        m_cache.erase(victim);
    }
    m_cache.push_back({std::string(sql), statement, true, m_use_clock});
    return SqliteStatement(*this, statement, true);
}

void SqliteConnection::give_back(sqlite3_stmt* statement) {
    // The reset ends the run, and with it any read the statement held open; clearing the bindings
    // then drops pointers to borrowed data. Both come before the entry is marked free. The reset's
    // result is ignored because it only repeats a step error.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    for (auto& entry : m_cache) {
        if (entry.statement == statement) {
            entry.in_use = false;
            return;
        }
    }
    sqlite3_finalize(statement);
}

// Rows after the first are ignored, and a NULL in the first column reads as 0.
tessil::ErrorOr<int64_t> SqliteConnection::query_int64(std::string_view sql) {
    auto statement = TRY(prepare(sql));
    if (!TRY(statement.step()))
        return tessil::Error("Query returned no rows");
    return statement.column_int64(0);
}

} // namespace pairwick
