#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tessil/fd.h"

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

// A program that echoes its input (cat, or a copy of it under another name) started on two
// pipes: it runs until its input closes, which ending this object does. The kernel wakes
// posix_spawn's caller while the exec is still setting up the new image, when /proc may show the
// new name without its arguments yet; wait_until_running returns once a line has come back, when
// the program's main runs.
class EchoingChild {
  public:
    EchoingChild();

    // Starts `program` with `argv` on the pipes; may run in a forked child of the test, which
    // then hands the pid over. Gives the pid.
    pid_t spawn(const std::string& program, std::vector<std::string> argv) const;
    // In the test's process: keeps only its own ends of the pipes and waits for the echo. False
    // when none came (the program did not start or ended).
    [[nodiscard]] bool wait_until_running();

  private:
    tessil::OwnedFd m_child_input, m_input, m_output, m_child_output;
};

} // namespace pairwick::testing
