#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "tessil/result.h"

namespace tessil {

// "{text} (os error {n})": how a system error is shown, with the system's own text for `n` or the
// given one (a std::error_code's message).
std::string os_error_text(int error_number);
std::string os_error_text(std::string_view text, int error_number);
Error os_error(int error_number);
// The error of the last failed call (errno).
Error last_os_error();

// Calls `call` again while it fails with EINTR; returns its last result, errno as it left it.
// For calls that report failure as -1 (open, fsync, poll, waitid, nanosleep, copy_file_range...).
template <typename Call> auto retry_on_interrupt(Call&& call) {
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR)
            return result;
    }
}

// A descriptor with one owner: closed once, when the owner lets go of it.
class OwnedFd {
  public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) noexcept : m_fd(fd) {}
    OwnedFd(OwnedFd&& other) noexcept;
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd();

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept;
    // Closes the one held (if any) and takes `fd`.
    void reset(int fd = -1) noexcept;
    // Closes now and reports close(2)'s error. An interrupted close has still closed the
    // descriptor on Linux, so EINTR counts as done.
    ErrorOr<void> close();

  private:
    int m_fd = -1;
};

// open(2) retried on EINTR; the error is os_error's form.
ErrorOr<OwnedFd> open_fd(const char* path, int flags, mode_t mode = 0);

// One read(2), retried on EINTR: the count (0 at the end), or -1 with errno set.
ssize_t read_some(int fd, std::span<std::byte> buffer) noexcept;
// pread(2) until the buffer is full or the file ends: the count, or -1 with errno set.
ssize_t pread_full(int fd, std::span<std::byte> buffer, uint64_t offset) noexcept;

// Writes every byte, retrying short and interrupted writes. Returns 0, or the error number (EIO
// for a write that made no progress). Async-signal-safe: no allocation, no lock, so the fatal
// signal handler writes with it.
[[nodiscard]] int write_all(int fd, const void* data, size_t size) noexcept;
[[nodiscard]] inline int write_all(int fd, std::string_view text) noexcept {
    return write_all(fd, text.data(), text.size());
}

// Everything from the descriptor's position to its end; a read error is os_error's form.
ErrorOr<std::string> read_to_end(int fd);

} // namespace tessil
