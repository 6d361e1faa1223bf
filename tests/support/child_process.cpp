/*
 * Starts child processes for tests, either by fork, to run a function in a copy of the test, or by
 * posix_spawn, to run a program image. The helpers that collect text read the pipe to its end
 * before they wait, so a child with much output cannot block on a full pipe. spawn_self and
 * EchoingChild::spawn return without waiting and leave the pid to the caller. On an EchoingChild,
 * wait_until_running comes after spawn, because it closes the ends that spawn hands to the
 * program.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

extern char** environ;

namespace pairwick::testing {

namespace {

// Everything the other end writes until it closes; closes `fd`.
std::string read_to_end(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got;
    // End of file comes only when no process holds the write end any more, which is why callers
    // close their own copy first.
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    return text;
}

} // namespace

ChildResult run_in_child(const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        const std::string text = body();
        // A write on a descriptor already open needs no new one: this works on a full table.
        for (size_t done = 0; done < text.size();) {
            // A pipe may take only part of the text, so each pass resumes at `done`. _exit is used
            // because exit would run the handlers and flush the stdio buffers that fork copied
            // from the test.
            const ssize_t n = ::write(pipe_fds[1], text.data() + done, text.size() - done);
            if (n <= 0)
                ::_exit(3);
            done += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    ChildResult result;
    result.text = read_to_end(pipe_fds[0]);
    int status = 0;
    // After a failed fork `child` is -1: the read above met end of file at once, and the result
    // stays empty and not clean.
    if (child > 0 && ::waitpid(child, &status, 0) == child)
        result.exited_cleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

pid_t spawn_self(const std::vector<std::string>& extra_env, int stdout_fd) {
    std::vector<std::string> text = extra_env;
    std::vector<char*> env;
    // Extra entries go first, so a lookup that takes the first match prefers them to an inherited
    // variable of the same name. The pointers refer into `text`, which must not change before the
    // spawn.
    for (auto& entry : text)
        env.push_back(entry.data());
    for (char** e = environ; *e; ++e)
        env.push_back(*e);
    env.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    char* argv[] = {self.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    pid_t pid = -1;
    if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, env.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void become_unprivileged() {
    // The group must go first: once setuid has given up root, setgid would be refused.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
        ::_exit(2);
}

ProgramResult run_program(std::vector<std::string> argv_text) {
    std::vector<char*> argv;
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
    // posix_spawn does not search PATH, and it reports failure through its return value, not
    // errno.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    ProgramResult result;
    result.output = read_to_end(pipe_fds[0]);
    // Without a child there is no pid to wait for, and the status keeps its default of -1.
    if (spawned != 0)
        return result;
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

EchoingChild::EchoingChild() {
    int to_child[2], from_child[2];
    // Close-on-exec leaves a spawned program only the copies made on its standard input and
    // output. If it also inherited the write end of its own input, it would never see that input
    // close.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
        return;
    m_child_input.reset(to_child[0]);
    m_input.reset(to_child[1]);
    m_output.reset(from_child[0]);
    m_child_output.reset(from_child[1]);
}

pid_t EchoingChild::spawn(const std::string& program, std::vector<std::string> argv) const {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, m_child_input.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, m_child_output.get(), STDOUT_FILENO);
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t started = -1;
    if (::posix_spawn(&started, program.c_str(), &actions, nullptr, args.data(), environ) != 0)
        started = -1;
    posix_spawn_file_actions_destroy(&actions);
    return started;
}

bool EchoingChild::wait_until_running() {
    // If the test kept the write end of the child's output, the read below would block forever
    // after a child that had ended, instead of meeting end of file.
    m_child_input.reset();
    m_child_output.reset();
    // A pipe hands over what cat wrote in one write: the two bytes come in one read.
    std::byte echoed[2];
    return tessil::write_all(m_input.get(), "x\n") == 0 &&
           tessil::read_some(m_output.get(), echoed) == 2;
}

} // namespace pairwick::testing
