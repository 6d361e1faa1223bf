#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pairwick::testing {

// A fresh folder under the system temp folder, removed with everything in it.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(TempFolder const&) = delete;
    TempFolder& operator=(TempFolder const&) = delete;

    std::filesystem::path const& path() const { return m_path; }
    std::string file(std::string_view name) const { return (m_path / name).string(); }

  private:
    std::filesystem::path m_path;
};

struct CliResult {
    int status{-1};
    std::string output;
};

// Runs a program (absolute path, no shell) and collects its standard output and error.
CliResult run_program(std::vector<std::string> argv_text);

// Runs /usr/bin/sqlite3 with the database and each argument as its own argv entry.
CliResult run_sqlite3(std::string const& database, std::vector<std::string> const& arguments);
// The CLI's output for one SQL text, trailing newline removed; fails the test on a bad status.
std::string sqlite3_query(std::string const& database, std::string const& sql);

std::string read_bytes(std::string const& path);

} // namespace pairwick::testing
