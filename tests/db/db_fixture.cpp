/*
 * Gives the database tests a scratch folder, a way to run other programs, and a raw file read.
 * sqlite3_query goes through run_sqlite3 to run_program, which spawns the child, reads its output
 * to the end and then collects its exit status. A program that could not be started comes back
 * with the status still at -1.
 */
#include "db_fixture.h"

#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pairwick::testing {

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pw-db-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs a buffer of our own that it may
    // change.
    char* made = ::mkdtemp(pattern.data());
    if (!made)
        throw std::runtime_error("mkdtemp failed");
    m_path = made;
}

TempFolder::~TempFolder() {
    // A test may have taken rights away from the folder, so they are restored before the removal.
    // The error_code forms keep the destructor from throwing.
    std::error_code error;
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, error);
    std::filesystem::remove_all(m_path, error);
}

CliResult run_sqlite3(std::string const& database, std::vector<std::string> const& arguments) {
    std::vector<std::string> argv_text{"/usr/bin/sqlite3", "-batch", database};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    return run_program(std::move(argv_text));
}

CliResult run_program(std::vector<std::string> argv_text) {
    std::vector<char*> argv;
    // The pointers lead into argv_text, which must stay unchanged until the spawn.
    for (auto& text : argv_text)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int const spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    CliResult result;
    char buffer[4096];
    ssize_t got;
    // Reading comes before waitpid: a child that fills the pipe would otherwise block while we
    // wait for it.
    while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
        result.output.append(buffer, static_cast<size_t>(got));
    ::close(pipe_fds[0]);
    if (spawned != 0)
        return result;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and is reported as -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string sqlite3_query(std::string const& database, std::string const& sql) {
    auto result = run_sqlite3(database, {sql});
    EXPECT_EQ(result.status, 0) << sql << ": " << result.output;
    while (!result.output.empty() && result.output.back() == '\n')
        result.output.pop_back();
    return result.output;
}

std::string read_bytes(std::string const& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

} // namespace pairwick::testing
