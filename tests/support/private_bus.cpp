/*
 * Starts a dbus-daemon whose standard output is a pipe, reads the address it prints and exports
 * that to the environment. Code that connects to the session bus must therefore run after the
 * first get().
 */
#include "support/private_bus.h"

#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pairwick::testing {

// The static is built once, even with several threads calling, and its destructor stops the daemon
// at normal process exit.
PrivateBus& PrivateBus::get() {
    static PrivateBus bus;
    return bus;
}

PrivateBus::PrivateBus() {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    char binary[] = "/usr/bin/dbus-daemon";
    char session[] = "--session";
    // Without forking, the spawned pid stays the daemon's own, so the destructor can signal and
    // reap it.
    char nofork[] = "--nofork";
    char print[] = "--print-address=1";
    char* argv[] = {binary, session, nofork, print, nullptr};
    if (posix_spawn(&m_pid, binary, &actions, nullptr, argv, environ) != 0)
        m_pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // The parent's write end is closed by now, so a daemon that fails to start ends this loop
    // instead of blocking it.
    char c;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n')
        m_address += c;
    ::close(pipe_fds[0]);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1);
}

PrivateBus::~PrivateBus() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
}

} // namespace pairwick::testing
