#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "db/wal_checkpointer.h"
#include "support/sqlite_cli.h"
#include "support/temp_folder.h"

using namespace pairwick;
using namespace pairwick::testing;

namespace {

constexpr int kRoundPages = 8;
constexpr int kMaxPages = 64;
constexpr size_t kFrameBytes = 4096 + 24;

uintmax_t size_of(std::string const& path) {
    std::error_code error;
    auto const size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

// Many commits of a few pages each: the log must restart near the bound instead of growing
// to SQLite's own threshold of 1000 pages, and every committed row must reach the file.
TEST(WalCheckpointer, keeps_the_log_short_and_loses_no_commit) {
    TempFolder folder;
    std::string const path = folder.file("log.db");
    auto opened = SqliteConnection::open(path);
    ASSERT_FALSE(opened.is_error()) << opened.error().text();
    auto writer = opened.release_value();
    ASSERT_FALSE(writer.execute("PRAGMA journal_mode = WAL").is_error());
    ASSERT_FALSE(writer.execute("CREATE TABLE t (b BLOB NOT NULL)").is_error());

    uintmax_t longest_log = 0;
    {
        WalCheckpointer checkpointer(path, kRoundPages, kMaxPages);
        checkpointer.attach(writer);
        std::vector<uint8_t> const blob(4000, 7);
        for (int commit = 0; commit < 300; ++commit) {
            ASSERT_FALSE(writer.execute("BEGIN").is_error());
            auto insert = writer.prepare("INSERT INTO t (b) VALUES (?1)");
            ASSERT_FALSE(insert.is_error());
            for (int row = 0; row < 4; ++row) {
                ASSERT_FALSE(insert.value().bind_blob(1, blob).is_error());
                ASSERT_FALSE(insert.value().execute().is_error());
                ASSERT_FALSE(insert.value().reset().is_error());
            }
            ASSERT_FALSE(writer.execute("COMMIT").is_error());
            longest_log = std::max(longest_log, size_of(path + "-wal"));
        }
        WalCheckpointer::detach(writer);
    }
    // A commit writes about five pages; the bound is reached once more while a round runs.
    EXPECT_LE(longest_log, (kMaxPages + 16) * kFrameBytes + 32);
    EXPECT_GT(size_of(path), uintmax_t(600) * 4096);
    EXPECT_EQ(sqlite3_query(path, "SELECT count(*), sum(length(b)) FROM t"), "1200|4800000");
}

} // namespace
