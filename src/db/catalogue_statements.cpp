/*
 * Reads and writes the rows of table `metadata` through the two connections of CatalogueDb, and
 * keeps the file behind it compact. Row lookups lock the reader, copy a row out with RowReader and
 * decode_row, and parse its JSON text once the lock is released. Batch upserts go the other way:
 * the columns are encoded first, then bound and executed under the writer's lock inside
 * in_transaction. The sorted read and the batch upsert overlap their database work with decoding
 * or encoding on the TBB pool, and wait for those tasks before they return. Upserts, deletions,
 * pruning, VACUUM and checkpoints share the writer, so they run one at a time.
 */
#include "db/catalogue_statements.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>

#include <sqlite3.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include "db/catalogue_codec.h"
#include "tessil/float_text.h"
#include "tessil/log.h"

namespace pairwick {

namespace {

// decode_row reads these columns by position from 0 and bind_row binds the same order from 1, so a
// change to the list has to be made in all three row statements and in both functions.
constexpr char kSelectRow[] =
    "SELECT path, size, mtime, phash, resolution, duration, codec, sharpness, fps, vector, dhash, "
    "last_scan, text_fp FROM metadata WHERE path = ?1";
// Has no upper bound: read_sorted_run stops stepping once its last path is behind it, and rebinds
// ?1 to jump forward. The ORDER BY is what lets it compare a row with the next wanted path alone.
constexpr char kSelectRowsFrom[] =
    "SELECT path, size, mtime, phash, resolution, duration, codec, sharpness, fps, vector, dhash, "
    "last_scan, text_fp FROM metadata WHERE path >= ?1 ORDER BY path";
constexpr char kHasPath[] = "SELECT 1 FROM metadata WHERE path = ?1 LIMIT 1";
// A row already stored under the same path is replaced as a whole, so a field left unset in the
// new CatalogueRow becomes NULL rather than keeping its old value.
constexpr char kUpsertRow[] =
    "INSERT OR REPLACE INTO metadata (path, size, mtime, phash, resolution, duration, codec, "
    "sharpness, fps, vector, dhash, last_scan, text_fp) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
    "?9, ?10, ?11, ?12, ?13)";

// SQLite does not check the encoding of text it stores, so a TEXT column can hold other bytes.
// Each sequence is decoded to its code point, because the lead and continuation bytes alone do not
// reveal overlong forms or surrogates. Empty text is valid.
bool is_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        auto const c = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        uint32_t code_point = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // C0 and C1 could only begin an overlong form, so the range starts at C2 and the two-byte
        // case needs no check of its code point below.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            code_point = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            code_point = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            code_point = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is invalid. This has to come before the loop,
        // which reads up to text[i + length - 1].
        if (i + length > text.size())
            return false;
        for (size_t k = 1; k < length; ++k) {
            auto const continuation = static_cast<unsigned char>(text[i + k]);
            if ((continuation & 0xC0) != 0x80)
                return false;
            // Six payload bits are added per continuation byte: for C3 A9, 0x03 shifted left by 6
            // and joined with 0x29 gives 0xE9.
            code_point = code_point << 6 | (continuation & 0x3F);
        }
        // E0 80 80 decodes to 0 and is overlong, ED A0 80 gives the surrogate 0xD800, and F4 90 80
        // 80 gives 0x110000, past the last code point. All three have well-formed bytes and are
        // rejected only here.
        if ((length == 3 &&
             (code_point < 0x800 || (code_point >= 0xD800 && code_point <= 0xDFFF))) ||
            (length == 4 && (code_point < 0x10000 || code_point > 0x10FFFF)))
            return false;
        i += length;
    }
    return true;
}

char const* type_name(int type) {
    switch (type) {
    case SQLITE_INTEGER:
        return "Integer";
    case SQLITE_FLOAT:
        return "Real";
    case SQLITE_TEXT:
        return "Text";
    case SQLITE_BLOB:
        return "Blob";
    default:
        return "Null";
    }
}

// Typed reads of one column of the current row; the texts follow the wording of a typed
// column error ("Invalid column type Text at index: 1, name: size").
class RowReader {
  public:
    // Keeps a reference, so the statement must outlive the reader and stand on a row when a column
    // is read.
    explicit RowReader(SqliteStatement& statement) : m_statement(statement) {}

    tessil::Error invalid_type(int index) const {
        return tessil::Error::formatted("Invalid column type {} at index: {}, name: {}",
                                        type_name(m_statement.column_type(index)), index,
                                        m_statement.column_name(index));
    }

    // NULL gives an empty optional, while another type or invalid UTF-8 is an error. The view
    // points into memory of the statement, so a caller that keeps the text has to copy it before
    // stepping or resetting.
    tessil::ErrorOr<std::optional<std::string_view>> optional_text(int index) const {
        int const type = m_statement.column_type(index);
        if (type == SQLITE_NULL)
            return std::optional<std::string_view>();
        if (type != SQLITE_TEXT)
            return invalid_type(index);
        std::string_view const text = m_statement.column_text(index);
        if (!is_utf8(text))
            return tessil::Error::formatted("Invalid UTF-8 text at index: {}, name: {}", index,
                                            m_statement.column_name(index));
        return std::optional<std::string_view>(text);
    }

    // Valid until the statement steps on.
    tessil::ErrorOr<std::string_view> text_view(int index) const {
        auto value = TRY(optional_text(index));
        // NULL is no error for optional_text, but this column is required, so it is reported here
        // as type Null.
        if (!value)
            return invalid_type(index);
        return *value;
    }

    // Copies the text, so the result stays usable after the statement moves on and the lock is
    // released.
    tessil::ErrorOr<std::string> text(int index) const {
        return std::string(TRY(text_view(index)));
    }

    // SQLite integers are signed 64-bit, so a negative value is refused here instead of wrapping
    // to a huge size. bind_row keeps the matching limit on the way in.
    tessil::ErrorOr<uint64_t> unsigned_integer(int index) const {
        if (m_statement.column_type(index) != SQLITE_INTEGER)
            return invalid_type(index);
        int64_t const value = m_statement.column_int64(index);
        if (value < 0)
            return tessil::Error::formatted("Integer {} is out of range at index {}", value, index);
        return static_cast<uint64_t>(value);
    }

    // A whole number may be held as an integer, so both numeric types are accepted and an integer
    // is widened to double.
    tessil::ErrorOr<double> real(int index) const {
        int const type = m_statement.column_type(index);
        if (type == SQLITE_FLOAT)
            return m_statement.column_double(index);
        if (type == SQLITE_INTEGER)
            return static_cast<double>(m_statement.column_int64(index));
        return invalid_type(index);
    }

    // NULL means that no fingerprint was stored and stays distinct from a blob, which is decoded
    // at once, still under the lock.
    tessil::ErrorOr<std::optional<std::vector<uint64_t>>> blob_words(int index) const {
        int const type = m_statement.column_type(index);
        if (type == SQLITE_NULL)
            return std::optional<std::vector<uint64_t>>();
        if (type != SQLITE_BLOB)
            return invalid_type(index);
        return std::optional<std::vector<uint64_t>>(decode_text_fp(m_statement.column_blob(index)));
    }

  private:
    SqliteStatement& m_statement;
};

// The JSON columns of a row, copied out so that they are parsed after the lock is released.
struct JsonColumns {
    // Absent when the column is NULL; the matching field of the CatalogueRow then stays unset.
    std::optional<std::string> vector;
    std::optional<std::string> dhash;
};

// Leaves `vectors` and `dhashes` of the row unset and hands their text out through `json`, for the
// caller to decode. The first column that does not read ends the call, and `json` may then be
// partly filled, so a caller that goes on must clear it.
tessil::ErrorOr<CatalogueRow> decode_row(SqliteStatement& statement, JsonColumns& json) {
    RowReader const read(statement);
    CatalogueRow row;
    row.path = TRY(read.text(0));
    row.size = TRY(read.unsigned_integer(1));
    row.mtime = TRY(read.real(2));
    if (auto phash = TRY(read.optional_text(3)))
        row.phash = std::string(*phash);
    row.resolution = TRY(read.text(4));
    row.duration = TRY(read.real(5));
    row.codec = TRY(read.text(6));
    row.sharpness = TRY(read.real(7));
    row.fps = TRY(read.real(8));
    if (auto vector = TRY(read.optional_text(9)))
        json.vector = std::string(*vector);
    if (auto dhash = TRY(read.optional_text(10)))
        json.dhash = std::string(*dhash);
    row.last_scan = TRY(read.real(11));
    row.text_fp = TRY(read.blob_words(12));
    row.similarity = 0;
    return row;
}

// The encoded columns of one row: the costly part of a write, done before the writer is locked.
struct EncodedColumns {
    std::optional<std::string> vector;
    std::optional<std::string> dhash;
    std::optional<std::vector<uint8_t>> text_fp;
};

// Touches only its own row and no connection, which lets encode_chunk run it on several threads at
// once.
EncodedColumns encode_columns(CatalogueRow const& row) {
    EncodedColumns encoded;
    if (row.vectors)
        encoded.vector = encode_vectors(*row.vectors);
    if (row.dhashes)
        encoded.dhash = encode_dhashes(*row.dhashes);
    if (row.text_fp)
        encoded.text_fp = encode_text_fp(*row.text_fp);
    return encoded;
}

// Binds all thirteen parameters on each successful call, with NULL for absent values. Resetting a
// statement keeps its old bindings, so a skipped parameter would carry the previous row's value
// into this one.
tessil::ErrorOr<void> bind_row(SqliteStatement& statement, CatalogueRow const& row,
                               EncodedColumns const& encoded) {
    // The column holds at most 9223372036854775807. A larger size would turn negative in the cast
    // and be refused by unsigned_integer when read back.
    if (row.size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return tessil::Error::formatted("size {} does not fit a database integer", row.size);
    TRY(statement.bind_text(1, row.path));
    TRY(statement.bind_int64(2, static_cast<int64_t>(row.size)));
    TRY(statement.bind_double(3, row.mtime));
    if (row.phash)
        TRY(statement.bind_text(4, *row.phash));
    else
        TRY(statement.bind_null(4));
    TRY(statement.bind_text(5, row.resolution));
    TRY(statement.bind_double(6, row.duration));
    TRY(statement.bind_text(7, row.codec));
    TRY(statement.bind_double(8, row.sharpness));
    TRY(statement.bind_double(9, row.fps));
    // The encoded columns outlive the row's execution (`write_chunk`).
    if (encoded.vector)
        TRY(statement.bind_text(10, *encoded.vector, Binding::Borrowed));
    else
        TRY(statement.bind_null(10));
    if (encoded.dhash)
        TRY(statement.bind_text(11, *encoded.dhash));
    else
        TRY(statement.bind_null(11));
    TRY(statement.bind_double(12, row.last_scan));
    if (encoded.text_fp)
        TRY(statement.bind_blob(13, *encoded.text_fp));
    else
        TRY(statement.bind_null(13));
    return {};
}

// Runs `body` inside a deferred transaction: commits on success, rolls back on any failure.
template <typename Body>
auto in_transaction(SqliteConnection& connection, Body body) -> decltype(body()) {
    // A deferred transaction takes no lock until its first statement, so a prune starts as a read
    // and becomes a write only if it has rows to delete.
    TRY(connection.execute("BEGIN DEFERRED"));
    auto result = body();
    if (result.is_error()) {
        (void)connection.execute("ROLLBACK");
        return result;
    }
    if (auto commit = connection.execute("COMMIT"); commit.is_error()) {
        // A failed COMMIT can leave the transaction open, for instance when the database is busy,
        // or SQLite may already have rolled it back. Autocommit is off only in the first case, and
        // only then is there something to roll back; left open, it would make the next BEGIN fail.
        if (!sqlite3_get_autocommit(connection.handle()))
            (void)connection.execute("ROLLBACK");
        return commit.release_error();
    }
    return result;
}

// Returns one entry per row in the order of the chunk. The slots exist before the loop starts and
// each index is written by one task, so no locking is needed.
std::vector<EncodedColumns> encode_chunk(std::span<CatalogueRow const> chunk) {
    std::vector<EncodedColumns> encoded(chunk.size());
    tbb::parallel_for(tbb::blocked_range<size_t>(0, chunk.size(), 8),
                      [&](tbb::blocked_range<size_t> const& range) {
                          for (size_t i = range.begin(); i != range.end(); ++i)
                              encoded[i] = encode_columns(chunk[i]);
                      });
    return encoded;
}

// `encoded` must hold the columns of the same rows in the same order as `chunk`. A failure at any
// row rolls the whole chunk back.
tessil::ErrorOr<void> write_chunk(CatalogueDb& db, std::span<CatalogueRow const> chunk,
                                  std::span<EncodedColumns const> encoded) {
    auto writer = TRY(db.writer->lock_or(kDbLockPoisoned));
    return in_transaction(*writer, [&]() -> tessil::ErrorOr<void> {
        auto statement = TRY(writer->prepare_cached(kUpsertRow));
        for (size_t i = 0; i < chunk.size(); ++i) {
            TRY(bind_row(statement, chunk[i], encoded[i]));
            TRY(statement.execute());
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // the next row could not be bound without this.
            TRY(statement.reset());
        }
        return {};
    });
}

// The range is half-open, as path_prefix_range builds it: the lower bound belongs to it and the
// upper does not.
bool is_below(std::string_view path, std::pair<std::string, std::string> const& range) {
    return path >= range.first && path < range.second;
}

} // namespace

// Gives an empty optional when the path has no row, and an error when the lock, the query or a
// column fails.
tessil::ErrorOr<std::optional<CatalogueRow>> catalogue_get(CatalogueDb& db, std::string_view path) {
    JsonColumns json;
    CatalogueRow row;
    {
        // The lock lives only in this block. Parsing the JSON below needs nothing from the
        // statement, so other readers do not wait for it.
        auto reader = TRY(db.reader->lock_or(kDbLockPoisoned));
        auto statement = TRY(reader->prepare_cached(kSelectRow));
        TRY(statement.bind_text(1, path));
        if (!TRY(statement.step()))
            return std::optional<CatalogueRow>();
        row = TRY(decode_row(statement, json));
    }
    if (json.vector)
        row.vectors = decode_vectors(*json.vector);
    if (json.dhash)
        row.dhashes = decode_dhashes(*json.dhash);
    return std::optional<CatalogueRow>(std::move(row));
}

namespace {

// Paths looked up per hold of the reader: long enough for the ordered walk to pay, short enough
// that another reader never waits long.
constexpr size_t kSortedLookupChunk = 512;
// Catalogue rows between two wanted paths that are stepped over before the walk seeks instead.
constexpr size_t kMaxRowsStepped = 16;

// One run of sorted paths: the rows found (with their JSON columns still as text), read under
// the reader's lock. A failed step leaves the rest of the run to single lookups.
tessil::ErrorOr<size_t> read_sorted_run(CatalogueDb& db, std::span<std::string_view const> paths,
                                        std::span<std::optional<CatalogueRow>> rows,
                                        std::span<JsonColumns> json) {
    auto reader = TRY(db.reader->lock_or(kDbLockPoisoned));
    auto statement = TRY(reader->prepare_cached(kSelectRowsFrom));
    // Reads paths[0], so the run must not be empty.
    TRY(statement.bind_text(1, paths[0]));
    size_t next = 0;
    size_t stepped = 0;
    // Paths and rows both increase in byte order, so one pass pairs them. With a, c and e wanted
    // and a, b and e stored, a matches, b is below c and is stepped over, and e first passes c,
    // which has no row, then matches.
    while (next < paths.size()) {
        // Paths before `next` are settled when a step fails. Returning that index tells
        // catalogue_read_sorted where its single lookups have to begin.
        auto stepped_on = statement.step();
        if (stepped_on.is_error())
            return next;
        if (!stepped_on.value())
            break;
        std::string_view const path = statement.column_text(0);
        if (path < paths[next]) {
            // Rows of files that are not wanted (gone, or under another root): seek past a
            // long run of them rather than read it.
            if (++stepped > kMaxRowsStepped) {
                // Reached on the 17th unwanted row in succession. After the reset and the new
                // bound, the next step lands on the first row at or above the wanted path.
                TRY(statement.reset());
                TRY(statement.bind_text(1, paths[next]));
                stepped = 0;
            }
            continue;
        }
        stepped = 0;
        // The walk is already past these paths, so they have no row and their entries stay empty.
        while (next < paths.size() && paths[next] < path)
            ++next;
        if (next < paths.size() && paths[next] == path) {
            // A row that does not read counts as no row, as a single lookup's error does.
            if (auto row = decode_row(statement, json[next]); !row.is_error())
                rows[next] = row.release_value();
            else
                json[next] = {};
            ++next;
        }
    }
    // Paths left over when the rows ran out count as settled too: nothing is stored at or above
    // them, so no single lookup is needed.
    return paths.size();
}

} // namespace

void catalogue_read_sorted(CatalogueDb& db, std::span<std::string_view const> sorted_paths,
                           SortedRowSink const& on_row) {
    // Runs are read one after the other on this thread (the reader takes one holder at a time);
    // the vectors of each run are decoded on the data-parallel pool while the next is read.
    // A run without such columns is handed over at once and its buffer read into again, so
    // that a rescan never holds a second copy of every row.
    tbb::task_group decoding;
    std::vector<std::optional<CatalogueRow>> found;
    std::vector<JsonColumns> json;
    for (size_t first = 0; first < sorted_paths.size(); first += kSortedLookupChunk) {
        // 1300 paths make runs of 512, 512 and 276. `first + i` turns a position within a run back
        // into the index the caller knows.
        size_t const count = std::min(kSortedLookupChunk, sorted_paths.size() - first);
        auto const paths = sorted_paths.subspan(first, count);
        // Clears what an earlier run left behind, so a path without a row cannot pick up a stale
        // one.
        found.assign(count, std::nullopt);
        json.assign(count, JsonColumns{});
        auto const read = read_sorted_run(db, paths, found, json);
        // An error from the run, such as a failed bind, does not say how far it got, so all its
        // paths are looked up again. Otherwise only those from the returned index on are.
        for (size_t i = read.is_error() ? 0 : read.value(); i < count; ++i) {
            // catalogue_get has already decoded the vectors and hashes into the row, so text left
            // here by the walk must not be decoded over them.
            json[i] = {};
            auto row = catalogue_get(db, paths[i]);
            found[i] = row.is_error() ? std::nullopt : std::move(row.value());
        }
        // A single row with such text sends its whole run to the pool, including the rows that
        // have nothing to decode.
        bool const has_json = std::any_of(json.begin(), json.end(), [](JsonColumns const& c) {
            return c.vector.has_value() || c.dhash.has_value();
        });
        if (!has_json) {
            for (size_t i = 0; i < count; ++i)
                if (found[i])
                    on_row(first + i, std::move(*found[i]));
            continue;
        }
        // The run's buffers move to the task; the next run reads into new ones.
        auto rows = std::make_shared<std::vector<std::optional<CatalogueRow>>>(std::move(found));
        auto columns = std::make_shared<std::vector<JsonColumns>>(std::move(json));
        // `on_row` is captured by reference, which holds because the function waits for the tasks
        // before it returns. The buffers are shared pointers, so they live as long as the task
        // that uses them.
        decoding.run([&on_row, first, rows, columns] {
            for (size_t i = 0; i < rows->size(); ++i) {
                std::optional<CatalogueRow>& row = (*rows)[i];
                if (!row)
                    continue;
                if ((*columns)[i].vector)
                    row->vectors = decode_vectors(*(*columns)[i].vector);
                if ((*columns)[i].dhash)
                    row->dhashes = decode_dhashes(*(*columns)[i].dhash);
                on_row(first + i, std::move(*row));
            }
        });
        found = {};
        json = {};
    }
    decoding.wait();
}

// Calls may come from several threads at once, but each index is handed over at most once. They
// write different elements of a list that is never resized, so no lock is needed.
std::vector<std::optional<CatalogueRow>>
catalogue_get_sorted(CatalogueDb& db, std::span<std::string_view const> sorted_paths) {
    std::vector<std::optional<CatalogueRow>> rows(sorted_paths.size());
    catalogue_read_sorted(db, sorted_paths, [&rows](size_t index, CatalogueRow&& row) {
        rows[index] = std::move(row);
    });
    return rows;
}

tessil::ErrorOr<bool> catalogue_has_path(CatalogueDb& db, std::string_view path) {
    auto reader = TRY(db.reader->lock_or(kDbLockPoisoned));
    auto statement = TRY(reader->prepare_cached(kHasPath));
    TRY(statement.bind_text(1, path));
    return TRY(statement.step());
}

// Each chunk is a transaction of its own. Of 1200 rows, written as 500, 500 and 200, a failure in
// the second chunk leaves the first 500 stored and the last 200 unwritten. When a path occurs
// twice, the later row wins.
tessil::ErrorOr<void> catalogue_upsert_batch(CatalogueDb& db, std::span<CatalogueRow const> rows) {
    auto chunk_at = [rows](size_t start) {
        return rows.subspan(start, std::min(kUpsertChunkRows, rows.size() - start));
    };
    // Encoding the vectors as text costs about as much as writing them: the next chunk is
    // encoded on the data-parallel pool while this one is written, so the writer is held for
    // the writes alone and never waits for the encoding.
    std::vector<EncodedColumns> encoded;
    // The first chunk has no earlier write to overlap with, so it is encoded here before the
    // writer is locked.
    if (!rows.empty())
        encoded = encode_chunk(chunk_at(0));
    tbb::task_group encoding;
    for (size_t start = 0; start < rows.size(); start += kUpsertChunkRows) {
        size_t const next_start = start + kUpsertChunkRows;
        std::vector<EncodedColumns> next;
        if (next_start < rows.size())
            encoding.run([&] { next = encode_chunk(chunk_at(next_start)); });
        auto written = write_chunk(db, chunk_at(start), encoded);
        // The task refers to `next` and `next_start`, locals of this pass. Waiting comes before
        // the error check because an early return would destroy them while the task still uses
        // them.
        encoding.wait();
        TRY(written);
        encoded = std::move(next);
    }
    return {};
}

tessil::ErrorOr<void> catalogue_delete_path(CatalogueDb& db, std::string_view path) {
    auto writer = TRY(db.writer->lock_or(kDbLockPoisoned));
    auto statement = TRY(writer->prepare("DELETE FROM metadata WHERE path = ?1"));
    TRY(statement.bind_text(1, path));
    return statement.execute();
}

tessil::ErrorOr<void> catalogue_delete_paths(CatalogueDb& db, std::span<std::string const> paths) {
    // Returns before taking the lock, so an empty list neither waits for the writer nor opens a
    // transaction.
    if (paths.empty())
        return {};
    auto writer = TRY(db.writer->lock_or(kDbLockPoisoned));
    return in_transaction(*writer, [&]() -> tessil::ErrorOr<void> {
        auto statement = TRY(writer->prepare("DELETE FROM metadata WHERE path = ?1"));
        for (auto const& path : paths) {
            TRY(statement.bind_text(1, path));
            TRY(statement.execute());
            TRY(statement.reset());
        }
        return {};
    });
}

// Finding and deleting happen in one transaction under the writer's lock, so no other holder of
// the writer can add or change a row between the two.
tessil::ErrorOr<size_t> catalogue_prune_missing(CatalogueDb& db, std::string_view root_a,
                                                std::optional<std::string_view> root_b,
                                                ExistingPaths const& existing,
                                                std::span<std::string const> unreadable_folders) {
    std::vector<std::pair<std::string, std::string>> kept_ranges;
    for (auto const& folder : unreadable_folders)
        kept_ranges.push_back(path_prefix_range(folder));

    auto writer = TRY(db.writer->lock_or(kDbLockPoisoned));
    return in_transaction(*writer, [&]() -> tessil::ErrorOr<size_t> {
        // Dead paths are gathered first and deleted after the walk, so rows are not removed from
        // under the select that is reading them.
        std::vector<std::string> dead;
        auto select =
            TRY(writer->prepare("SELECT path FROM metadata WHERE path >= ?1 AND path < ?2"));
        auto collect = [&](std::string_view root) -> tessil::ErrorOr<void> {
            auto const [lower, upper] = path_prefix_range(root);
            // The statement serves both roots, and it has to be reset before its bounds can be
            // bound again for the second.
            TRY(select.reset());
            TRY(select.bind_text(1, lower));
            TRY(select.bind_text(2, upper));
            while (TRY(select.step())) {
                // Only the paths found dead are copied out of the row.
                std::string_view const path = TRY(RowReader(select).text_view(0));
                if (existing.contains(path))
                    continue;
                bool kept = false;
                for (auto const& range : kept_ranges)
                    kept = kept || is_below(path, range);
                if (!kept)
                    dead.emplace_back(path);
            }
            return {};
        };
        TRY(collect(root_a));
        if (root_b)
            TRY(collect(*root_b));
        if (!dead.empty()) {
            auto remove = TRY(writer->prepare("DELETE FROM metadata WHERE path = ?1"));
            for (auto const& path : dead) {
                // One failed delete does not stop the others.
                if (remove.bind_text(1, path).is_error())
                    continue;
                (void)remove.execute();
                (void)remove.reset();
            }
        }
        return dead.size();
    });
}

// A single statement is a transaction by itself, so the rows go all together or not at all without
// in_transaction.
tessil::ErrorOr<void> catalogue_clear(CatalogueDb& db) {
    auto writer = TRY(db.writer->lock_or(kDbLockPoisoned));
    auto statement = TRY(writer->prepare("DELETE FROM metadata"));
    return statement.execute();
}

namespace {

constexpr char kTruncateCheckpoint[] = "PRAGMA wal_checkpoint(TRUNCATE)";

// The shortest digits that read back as the value, without an exponent and without a point
// for whole numbers ("80", "64.00390625").
std::string free_megabytes_text(double megabytes) {
    std::string text = tessil::float_text(megabytes, tessil::kAlwaysPlain);
    // "80.0" becomes "80", while "64.5" does not end in ".0" and is kept.
    if (text.ends_with(".0"))
        text.resize(text.size() - 2);
    return text;
}

} // namespace

// Gives up silently when the writer is poisoned or either query fails, since shrinking the file is
// optional work.
void catalogue_vacuum_if_bloated(CatalogueDb& db) {
    auto writer = db.writer->lock();
    if (writer.was_poisoned())
        return;
    auto page_size = writer->query_int64("PRAGMA page_size");
    auto free_pages = writer->query_int64("PRAGMA freelist_count");
    if (page_size.is_error() || free_pages.is_error())
        return;
    // With pages of 4096 bytes, 20480 free pages are 80 MiB and lead to a VACUUM. 16384 pages are
    // exactly 64, which is not above the limit, and leave the file alone.
    double const free_megabytes = static_cast<double>(page_size.value()) *
                                  static_cast<double>(free_pages.value()) / 1048576.0;
    if (!(free_megabytes > kVacuumFreeMegabytes))
        return;
    tessil::log_error_line(
        fmt::format("[db] VACUUM: фрилист {} МБ — сжимаю БД", free_megabytes_text(free_megabytes)));
    (void)writer->execute("VACUUM;");
    // In WAL mode the rewritten pages sit in the log until a checkpoint, and the file keeps its
    // size until then.
    (void)writer->execute(kTruncateCheckpoint);
}

void catalogue_checkpoint(CatalogueDb& db) {
    // Without a writer there is no connection to checkpoint through, so the call does nothing.
    if (!db.writer)
        return;
    auto writer = db.writer->lock();
    (void)writer->execute(kTruncateCheckpoint);
}

// The upper bound ends in the character after the separator: "/media/a/" gives "/media/a/" and
// "/media/a0", since '0' follows '/'. "/media/a/x" lies between them, while "/media/ab" and
// "/media/a" itself do not. For a backslash the next character is ']'.
std::pair<std::string, std::string> path_prefix_range(std::string_view root) {
    // Chosen before the trailing separators are trimmed: the root "/" becomes empty below and
    // would no longer show which separator it uses.
    char const separator = root.find('/') != std::string_view::npos ? '/' : '\\';
    while (!root.empty() && (root.back() == '/' || root.back() == '\\'))
        root.remove_suffix(1);
    std::string lower(root);
    std::string upper(root);
    lower += separator;
    upper += static_cast<char>(separator + 1);
    return {std::move(lower), std::move(upper)};
}

// Seconds since the Unix epoch with a fraction; a clock set before the epoch gives 0 rather than a
// negative time.
double now_unix_seconds() {
    auto const since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0)
        return 0;
    // Whole seconds and the remainder are converted apart and then added: 1.5 seconds become 1 and
    // 500000000 nanoseconds, which give 1 + 0.5.
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    auto const nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
    return static_cast<double>(seconds.count()) + static_cast<double>(nanoseconds.count()) / 1e9;
}

} // namespace pairwick
