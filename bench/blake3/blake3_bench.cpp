// Whole-file BLAKE3 digest of a 1 GiB file: the one whole-file loop, as the scanner and the
// exact-copy check call it (files/digests.h) and as tessil offers it on a descriptor, against
// `b3sum --num-threads 1` on the same file, warm cache, alternating rounds, medians.
// Usage: bench_blake3 [folder for the file]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "files/digests.h"
#include "tessil/blake3.h"
#include "tessil/fd.h"

// Times two in-process digest functions and a spawned b3sum on one generated file, and prints
// figures only if the three digests agreed in every round. The file stays in its folder for later
// runs, and an unmeasured read comes before the rounds so that the first timing does not pay for a
// cold cache. The three run in turn within each round, which spreads a change in machine load over
// all of them. The environment declared here is handed on to b3sum.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Must stay a multiple of 1 MiB, because make_file writes whole blocks: here 1024 of them.
constexpr uint64_t kFileSize = 1ull << 30;
constexpr int kRounds = 5;

bool make_file(const fs::path& path) {
    struct stat info;
    // Size is enough to accept an existing file, since a new one gets its final name only after
    // all of it has been written and closed.
    if (stat(path.c_str(), &info) == 0 && static_cast<uint64_t>(info.st_size) == kFileSize)
        return true;
    fs::path part = path;
    part += ".part";
    auto fd = tessil::open_fd(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd.is_error())
        return false;
    // The fixed seed gives the same bytes, and so the same digest, whenever the file is made
    // again.
    std::mt19937_64 generator(2024);
    std::vector<uint64_t> block((1 << 20) / sizeof(uint64_t));
    for (uint64_t written = 0; written < kFileSize; written += 1 << 20) {
        for (auto& word : block)
            word = generator();
        if (tessil::write_all(fd.value().get(), block.data(), 1 << 20) != 0)
            return false;
    }
    // Closing before the rename lets an error reported only at close stop the file from getting
    // its final name.
    if (fd.value().close().is_error())
        return false;
    return rename(part.c_str(), path.c_str()) == 0;
}

// Runs b3sum and returns its digest (empty on failure).
std::string run_b3sum(const fs::path& file) {
    int out[2];
    // Close-on-exec keeps both original descriptors out of b3sum; the duplicate made on its
    // standard output does not inherit the flag and stays open.
    if (pipe2(out, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string path = file.string();
    // With --no-names the tool prints the bare digest, so its output can be compared directly with
    // the hex strings.
    char* argv[] = {const_cast<char*>("b3sum"),
                    const_cast<char*>("--num-threads"),
                    const_cast<char*>("1"),
                    const_cast<char*>("--no-names"),
                    path.data(),
                    nullptr};
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, "/usr/bin/b3sum", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to go before the read below, which would otherwise never reach
    // end of file.
    close(out[1]);
    tessil::OwnedFd const read_end(out[0]);
    // Reading comes before waitpid so that the child cannot block on a full pipe. After a failed
    // spawn no writer is left, so the read ends at once with nothing.
    std::string text = tessil::read_to_end(read_end.get()).value_or("");
    if (spawned != 0)
        return {};
    int status = 0;
    waitpid(pid, &status, 0);
    // A signal or a nonzero exit gives an empty string, which then fails the comparison in main.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// With five rounds this picks index 2, the third smallest; the vector must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Uses decimal megabytes: 1 GiB in 0.5 s is 1073741824 / 0.5 / 1e6, about 2147 MB/s.
double megabytes_per_second(double seconds) {
    return kFileSize / seconds / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    fs::path folder =
        argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "pairwick-bench-blake3";
    std::error_code error;
    // An error here is not checked, because a folder that could not be made shows up as a failure
    // in make_file.
    fs::create_directories(folder, error);
    fs::path file = folder / "1gib.bin";
    if (!make_file(file)) {
        fmt::print(stderr, "cannot write {}\n", file.string());
        return 1;
    }

    // Warm the page cache.
    auto warm = tessil::blake3_file_hex(file);
    if (warm.is_error()) {
        fmt::print(stderr, "cannot read {}: {}\n", file.string(), warm.error().text());
        return 1;
    }

    std::vector<double> scanner, ours, theirs;
    for (int round = 0; round < kRounds; ++round) {
        auto start = Clock::now();
        auto scanned = pairwick::full_content_hash(file.string());
        scanner.push_back(std::chrono::duration<double>(Clock::now() - start).count());

        start = Clock::now();
        auto digest = tessil::blake3_file_hex(file);
        ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());

        start = Clock::now();
        std::string reference = run_b3sum(file);
        // This time includes process start, reading the pipe and waiting for the exit.
        theirs.push_back(std::chrono::duration<double>(Clock::now() - start).count());

        // The comparisons run after the clocks have been read, so they add nothing to the timings.
        if (scanned.is_error() || scanned.value() != reference) {
            fmt::print(stderr, "digests differ: full_content_hash {} b3sum {}\n",
                       scanned.is_error() ? scanned.error().text() : scanned.value(), reference);
            return 1;
        }
        if (digest.is_error() || reference != digest.value()) {
            fmt::print(stderr, "digests differ: ours {} b3sum {}\n",
                       digest.is_error() ? digest.error().text() : digest.value(), reference);
            return 1;
        }
    }
    double scanner_time = median(scanner), our_time = median(ours), b3sum_time = median(theirs);
    fmt::print("file: {} (1 GiB), {} rounds, medians, digests agree\n", file.string(), kRounds);
    fmt::print("full_content_hash:       {:.3f} s, {:.0f} MB/s\n", scanner_time,
               megabytes_per_second(scanner_time));
    fmt::print("tessil::blake3_file_hex: {:.3f} s, {:.0f} MB/s\n", our_time,
               megabytes_per_second(our_time));
    fmt::print("b3sum --num-threads 1:   {:.3f} s, {:.0f} MB/s\n", b3sum_time,
               megabytes_per_second(b3sum_time));
    // These are ratios of times, so a value below 1 means faster than b3sum: 0.45 s against 0.50 s
    // gives 0.900.
    fmt::print("ratio to b3sum: full_content_hash {:.3f}, blake3_file_hex {:.3f}\n",
               scanner_time / b3sum_time, our_time / b3sum_time);
    return 0;
}
