/*
 * Exercises the descriptor helpers on real pipes and a temporary file, so the expected results
 * come from the kernel itself. The first tests follow one descriptor number through moves, release
 * and close, and later ones push data through a pipe and read it back. Ends of a pipe are closed
 * in a chosen order, since a reader sees the end of the data once no write end is open. The signal
 * tests change process-wide handlers and put the previous ones back before they finish.
 */
#include "tessil/fd.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Both ends close themselves when a test leaves early, and a test may close one end sooner to
// provoke an end of data or a broken pipe.
struct Pipe {
    tessil::OwnedFd read;
    tessil::OwnedFd write;
};

// The check is an EXPECT because the fatal ASSERT form returns without a value and cannot be used
// in a function that returns one.
Pipe make_pipe() {
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    return {tessil::OwnedFd(ends[0]), tessil::OwnedFd(ends[1])};
}

// F_GETFD changes nothing and fails with EBADF on a closed number. The answer holds for the
// number, not the former file: if something else opens a descriptor in between, the number may be
// in use again.
bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// The letters repeat every 26 bytes, which does not divide a power-of-two block, so a block lost
// or written twice shows up in the comparison.
std::string pattern(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + i % 26);
    return text;
}

} // namespace

TEST(OsErrorText, is_the_system_text_and_the_number) {
    EXPECT_EQ(tessil::os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(tessil::os_error_text("File exists", EEXIST), "File exists (os error 17)");
    EXPECT_EQ(tessil::os_error(EACCES).text(), "Permission denied (os error 13)");
    errno = EBADF;
    EXPECT_EQ(tessil::last_os_error().text(), "Bad file descriptor (os error 9)");
}

TEST(OwnedFd, closes_once_and_moves_ownership) {
    Pipe ends = make_pipe();
    int const fd = ends.read.get();
    {
        tessil::OwnedFd moved = std::move(ends.read);
        EXPECT_FALSE(ends.read.valid());
        EXPECT_EQ(moved.get(), fd);
        tessil::OwnedFd assigned;
        assigned = std::move(moved);
        EXPECT_FALSE(moved.valid());
        EXPECT_TRUE(is_open(fd));
    }
    EXPECT_FALSE(is_open(fd));

    // After release nobody closes the number, so it has to be wrapped again below or it would
    // leak.
    int const write_end = ends.write.release();
    EXPECT_FALSE(ends.write.valid());
    EXPECT_TRUE(is_open(write_end));
    tessil::OwnedFd again(write_end);
    EXPECT_FALSE(again.close().is_error());
    EXPECT_FALSE(again.valid());
    EXPECT_FALSE(is_open(write_end));
    EXPECT_FALSE(again.close().is_error()); // nothing left to close
}

TEST(OpenFd, reports_the_os_error) {
    auto missing = tessil::open_fd("/nonexistent-tessil-folder/file", O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(missing.is_error());
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

TEST(WriteAll, writes_everything_through_short_writes_and_reads_it_back) {
    Pipe ends = make_pipe();
    // More than a pipe holds, so writes come back short while the reader drains.
    std::string const text = pattern(3 * (1 << 20) + 7);
    std::string read_back;
    std::thread reader([&] {
        auto all = tessil::read_to_end(ends.read.get());
        ASSERT_FALSE(all.is_error()) << all.error().text();
        read_back = all.release_value();
    });
    // The reader must already be running: the text is 3145735 bytes, and with nobody draining the
    // pipe this call would block.
    EXPECT_EQ(tessil::write_all(ends.write.get(), text), 0);
    // Without this close the reader would wait for more data and the join below would not return.
    ASSERT_FALSE(ends.write.close().is_error());
    reader.join();
    EXPECT_EQ(read_back, text);
}

TEST(WriteAll, returns_the_error_number) {
    Pipe ends = make_pipe();
    EXPECT_EQ(tessil::write_all(ends.read.get(), "x"), EBADF);
    ends.read.reset();
    // With its default action SIGPIPE would end the test process. Ignored, the write to a pipe
    // without a reader returns EPIPE instead.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    EXPECT_EQ(tessil::write_all(ends.write.get(), "x"), EPIPE);
    sigaction(SIGPIPE, &previous, nullptr);
}

namespace {
// A handler receives just the signal number, so the descriptor and the result travel through
// globals. A result still at -1 means the handler did not run.
int g_signal_fd = -1;
int g_signal_write_result = -1;
void write_from_handler(int) {
    g_signal_write_result = tessil::write_all(g_signal_fd, "from the handler\n");
}
} // namespace

TEST(WriteAll, works_inside_a_signal_handler) {
    Pipe ends = make_pipe();
    g_signal_fd = ends.write.get();
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = write_from_handler;
    sigaction(SIGUSR1, &action, &previous);
    // The handler runs on this thread before raise returns, so the result can be read right after.
    raise(SIGUSR1);
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(g_signal_write_result, 0);
    ends.write.reset();
    EXPECT_EQ(tessil::read_to_end(ends.read.get()).value(), "from the handler\n");
}

TEST(ReadToEnd, a_read_error_is_an_error) {
    Pipe ends = make_pipe();
    auto result = tessil::read_to_end(ends.write.get());
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().text(), "Bad file descriptor (os error 9)");
}

TEST(PreadFull, fills_from_the_offset_until_the_end) {
    fs::path const file = fs::temp_directory_path() / fmt::format("tessil-pread-{}", getpid());
    auto fd = tessil::open_fd(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_FALSE(fd.is_error());
    ASSERT_EQ(tessil::write_all(fd.value().get(), "0123456789"), 0);
    std::byte buffer[8];
    // Ten bytes are in the file: offset 1 fills the buffer with bytes 1 to 8, offset 6 leaves
    // four, and offset 10 is the end and gives 0.
    EXPECT_EQ(tessil::pread_full(fd.value().get(), buffer, 1), 8);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 8), "12345678");
    EXPECT_EQ(tessil::pread_full(fd.value().get(), buffer, 6), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "6789");
    EXPECT_EQ(tessil::pread_full(fd.value().get(), buffer, 10), 0);
    std::byte byte[1];
    EXPECT_EQ(tessil::read_some(fd.value().get(), byte), 0); // the position is at the end
    fs::remove(file);
}
