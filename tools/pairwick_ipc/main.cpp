// pairwick-ipc: the headless command harness. Reads one call per line on standard input,
// {"cmd": NAME, "args": {...}, "id": …}, runs it through the application's command router on
// the window-free native core, and writes one JSON line per reply ({"id": …, "ok": value} or
// {"id": …, "err": text}) and per event ({"event": name, "payload": value}) on standard output.

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "pairwick_ipc/harness.h"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    // Standard output carries only the JSON lines: the start-up's own output lines go to
    // standard error instead.
    int out_fd = ::dup(STDOUT_FILENO);
    if (out_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::perror("pairwick-ipc: standard output");
        return 1;
    }
    int status = pairwick::ipc::run_harness(stdin, out_fd);
    std::fflush(nullptr);
    // Runtime threads are never joined; ending here keeps them from racing static teardown.
    ::_exit(status);
}
