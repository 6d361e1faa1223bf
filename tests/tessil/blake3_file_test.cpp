/*
 * Checks the BLAKE3 helpers on paths, descriptors and caller-supplied reads. File digests are
 * compared with the b3sum program and with the digest of the same bytes in memory, so both an
 * outside reference and the plain function have to agree. The other tests vary how the bytes
 * arrive and make reads fail or be cancelled, where an error must come back instead of a digest.
 */
#include "tessil/blake3.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "support/temp_folder.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

// The digest as `b3sum --no-names` prints it (its output without the line feed).
std::string b3sum_digest(const fs::path& file) {
    int out[2];
    // Close-on-exec keeps the pipe's original ends out of the child, which is left with just the
    // copy placed on its standard output.
    if (pipe2(out, O_CLOEXEC) != 0)
        return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string path = file.string();
    char* argv[] = {const_cast<char*>("b3sum"), const_cast<char*>("--no-names"), path.data(),
                    nullptr};
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, "/usr/bin/b3sum", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's own write end must go before the loop below, or read would never report the end
    // of the stream.
    close(out[1]);
    std::string text;
    char buffer[256];
    ssize_t got;
    while ((got = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(got));
    close(out[0]);
    // Checked after the pipe is drained and closed, so both outcomes release it. The failure texts
    // returned here cannot equal a digest, so the comparison in the test fails and shows the
    // reason.
    if (spawned != 0)
        return "spawn failed";
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "b3sum failed";
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// The same seed gives the same bytes. The last copy is cut to what remains: for 1023 bytes it
// starts at 1020 and takes 3.
std::string random_bytes(size_t size, uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i += 4) {
        uint32_t word = generator();
        std::memcpy(bytes.data() + i, &word, std::min<size_t>(4, size - i));
    }
    return bytes;
}

} // namespace

TEST(Blake3File, digests_of_real_files_equal_b3sum) {
    const pairwick::testing::TempFolder folder;
    // Covers the empty file, both sides of BLAKE3's 1024-byte chunk, one byte over a mebibyte, and
    // a larger size that is no round multiple.
    const size_t sizes[] = {0, 1, 1023, 1024, 1025, (1 << 20) + 1, 3 * (1 << 20) + 12345};
    for (size_t size : sizes) {
        fs::path file = folder.path() / fmt::format("file-{}", size);
        std::string bytes = random_bytes(size, static_cast<uint32_t>(size));
        // The temporary stream closes at the end of this statement, so the file is complete before
        // it is digested.
        std::ofstream(file, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(size));

        auto ours = tessil::blake3_file_hex(file);
        ASSERT_FALSE(ours.is_error()) << ours.error().text();
        EXPECT_EQ(ours.value(), b3sum_digest(file)) << "size " << size;
        EXPECT_EQ(ours.value(), tessil::blake3_hex(bytes)) << "size " << size;
        EXPECT_EQ(ours.value().size(), 64u);
    }
}

TEST(Blake3File, short_reads_from_a_pipe_are_read_fully) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // More than a Linux pipe holds by default (64 KiB), so the writer needs its own thread;
    // writing it all first would block.
    std::string bytes = random_bytes(300000, 5);
    // Written in small pieces with pauses, so reads return less than asked.
    std::thread writer([&] {
        for (size_t at = 0; at < bytes.size(); at += 4096) {
            size_t n = std::min<size_t>(4096, bytes.size() - at);
            ASSERT_EQ(write(ends[1], bytes.data() + at, n), static_cast<ssize_t>(n));
            if (at % (64 * 4096) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Closing the write end is what tells the digest that the data is over.
        close(ends[1]);
    });
    auto digest = tessil::blake3_file_hex(ends[0]);
    // Joined before the assertions, because one that returns early would destroy a running thread
    // object and terminate the process.
    writer.join();
    close(ends[0]);
    ASSERT_FALSE(digest.is_error());
    EXPECT_EQ(digest.value(), tessil::blake3_hex(bytes));
}

TEST(Blake3File, a_read_error_is_an_error_not_a_digest) {
    const pairwick::testing::TempFolder folder;
    // Linux lets a folder be opened for reading; it is the read that fails, with error 21.
    auto directory = tessil::blake3_file_hex(folder.path());
    ASSERT_TRUE(directory.is_error());
    EXPECT_EQ(directory.error().text(), "Is a directory (os error 21)");

    auto missing = tessil::blake3_file_hex(folder.path() / "missing");
    ASSERT_TRUE(missing.is_error());
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");

    // The descriptor is valid but not open for reading, so the failure comes from the read itself.
    int write_only = open((folder.path() / "w").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(write_only, 0);
    auto unreadable = tessil::blake3_file_hex(write_only);
    close(write_only);
    ASSERT_TRUE(unreadable.is_error());
    EXPECT_EQ(unreadable.error().text(), "Bad file descriptor (os error 9)");
}

TEST(Blake3File, the_reads_loop_digests_what_the_reads_give) {
    std::string const bytes = random_bytes(3 * (1 << 20) + 5, 9);
    size_t offset = 0;
    // Uneven reads: the digest does not depend on how the bytes arrive.
    auto digest =
        tessil::blake3_reads_hex([&](std::span<std::byte> buffer) -> tessil::ErrorOr<size_t> {
            // Given a large enough buffer, the 3145733 bytes arrive as four reads of 777777 and
            // one of 34625. The next read returns 0, which marks the end.
            size_t const n = std::min({buffer.size(), bytes.size() - offset, size_t(777777)});
            std::memcpy(buffer.data(), bytes.data() + offset, n);
            offset += n;
            return n;
        });
    ASSERT_FALSE(digest.is_error());
    EXPECT_EQ(digest.value(), tessil::blake3_hex(bytes));
}

TEST(Blake3File, a_failed_or_cancelled_read_ends_the_digest) {
    int reads = 0;
    auto failed = tessil::blake3_reads_hex([&](std::span<std::byte>) -> tessil::ErrorOr<size_t> {
        // The first read succeeds, so the error arrives when some data has already been digested.
        if (++reads == 2)
            return tessil::Error("the disk went away");
        return size_t(10);
    });
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error().text(), "the disk went away");

    std::atomic<bool> cancel{false};
    // Both halves of the test share the counter, so it starts again from zero.
    reads = 0;
    auto cancelled = tessil::blake3_reads_hex(
        [&](std::span<std::byte>) -> tessil::ErrorOr<size_t> {
            // The flag is raised during the third read, which itself succeeds. The count staying
            // at 3 shows that no fourth read is made once the flag is set.
            if (++reads == 3)
                cancel = true;
            return size_t(10);
        },
        &cancel);
    ASSERT_TRUE(cancelled.is_error());
    EXPECT_EQ(cancelled.error().text(), "cancelled");
    EXPECT_EQ(reads, 3);
}
