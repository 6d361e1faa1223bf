#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace pairwick::testing {

struct ChildResult {
    // What the body returned; empty when the child ended before it returned.
    std::string text;
    // The child exited normally with status 0.
    bool exited_cleanly{false};
};

// Runs `body` in a forked child (for what a test must not do to its own process: dropping
// privileges, exhausting descriptors) and gives back the text it returns.
ChildResult run_in_child(const std::function<std::string()>& body);

// Starts this test executable again with `extra_env` before the inherited environment (the
// child scenario reads it in a static initialiser); its standard output goes to `stdout_fd` when
// given. Gives the child's pid, or -1.
pid_t spawn_self(const std::vector<std::string>& extra_env, int stdout_fd = -1);

// In a child of a root test: becomes the unprivileged "nobody", since root reads and writes any
// file whatever its mode. Ends the child with status 2 when that fails.
void become_unprivileged();

struct ProgramResult {
    // The exit status, or -1 when the program did not start or did not exit normally.
    int status{-1};
    // Its standard output and error, interleaved.
    std::string output;
};

// Runs a program (absolute path, no shell, standard input from /dev/null) to its end.
ProgramResult run_program(std::vector<std::string> argv_text);

} // namespace pairwick::testing
