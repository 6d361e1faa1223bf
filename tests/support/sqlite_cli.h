#pragma once

#include <string>
#include <vector>

#include "support/child_process.h"

namespace pairwick::testing {

// Runs /usr/bin/sqlite3 with the database and each argument as its own argv entry: the
// catalogue as another program sees it.
ProgramResult run_sqlite3(const std::string& database, const std::vector<std::string>& arguments);
// The CLI's output for one SQL text, trailing newline removed; fails the test on a bad status.
std::string sqlite3_query(const std::string& database, const std::string& sql);

} // namespace pairwick::testing
