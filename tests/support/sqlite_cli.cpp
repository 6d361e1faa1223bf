/*
 * Runs the sqlite3 command-line program directly, without a shell, so SQL needs no shell quoting.
 */
#include "support/sqlite_cli.h"

#include <gtest/gtest.h>

namespace pairwick::testing {

ProgramResult run_sqlite3(const std::string& database, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv_text{"/usr/bin/sqlite3", "-batch", database};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    return run_program(std::move(argv_text));
}

std::string sqlite3_query(const std::string& database, const std::string& sql) {
    auto result = run_sqlite3(database, {sql});
    // This check does not stop the test; the output is still returned after a failure.
    EXPECT_EQ(result.status, 0) << sql << ": " << result.output;
    // Strips all trailing newlines, so empty rows at the end vanish too.
    while (!result.output.empty() && result.output.back() == '\n')
        result.output.pop_back();
    return result.output;
}

} // namespace pairwick::testing
