// Walk and classify a tree of 100,000 files, side by side with
// `find TREE -type f -printf '%s %T@\n'` on the same tree.
#include <atomic>
#include <cstdio>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "bench_tree.h"
#include "scanner/walk.h"

extern char** environ;

using namespace pairwick;
using namespace pairwick::bench;

namespace {

// Starts find directly, without a shell, and waits for it, so a timing covers process start, the
// whole walk and exit.
void run_find(std::string const& root) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Discarding the output in the child keeps terminal or pipe speed out of the timing.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = "/usr/bin/find";
    // posix_spawn takes non-const char pointers, so the arguments sit in mutable strings that
    // outlive the call.
    std::string tree = root, type = "-type", f = "f", printf_flag = "-printf", format = "%s %T@\n";
    char* argv[] = {program.data(),     tree.data(),   type.data(), f.data(),
                    printf_flag.data(), format.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
}

} // namespace

int main(int argc, char** argv) {
    size_t const file_count = argc > 1 ? std::stoul(argv[1]) : 100000;
    BenchTree const tree(file_count);
    // Nothing here sets the flag, so no walk is cut short by it.
    std::atomic<bool> cancel{false};
    size_t walked = 0;
    // Warm the directory caches for both.
    run_find(tree.root());
    walked = walk_root(tree.root(), KindFlags::all(), cancel).files.size();

    // Each run stores its file count, which is printed next to the requested one to show that the
    // walk was complete.
    double const walk_seconds = median_seconds(
        7, [&] { walked = walk_root(tree.root(), KindFlags::all(), cancel).files.size(); });
    double const find_seconds = median_seconds(7, [&] { run_find(tree.root()); });
    std::printf("files: %zu (walked %zu)\n", file_count, walked);
    // For example, 0.05 s over 100,000 files prints as 50.0 ms and 500 ns/file.
    std::printf("walk_root: %.1f ms (%.0f ns/file)\n", walk_seconds * 1e3,
                walk_seconds * 1e9 / double(file_count));
    std::printf("find -type f -printf: %.1f ms (%.0f ns/file)\n", find_seconds * 1e3,
                find_seconds * 1e9 / double(file_count));
    // Below 1 means that walk_root was faster than find.
    std::printf("ratio: %.2f\n", walk_seconds / find_seconds);
    return 0;
}
