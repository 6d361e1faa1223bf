/*
 * Owns descriptors and wraps the POSIX calls on them. An OwnedFd holds one descriptor or -1 and
 * closes it when destroyed, reset or assigned another; reads and writes cut short by a signal are
 * retried, and a failure becomes either an Error with the errno text or a plain code.
 */
#include "tessil/fd.h"

#include <cstring>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tessil {

std::string os_error_text(int error_number) {
    return os_error_text(std::strerror(error_number), error_number);
}

std::string os_error_text(std::string_view text, int error_number) {
    return fmt::format("{} (os error {})", text, error_number);
}

Error os_error(int error_number) {
    return Error(os_error_text(error_number));
}

// Reads errno, so call it straight after the failed call, before another can overwrite it.
Error last_os_error() {
    return os_error(errno);
}

OwnedFd::OwnedFd(OwnedFd&& other) noexcept : m_fd(other.release()) {}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    if (this != &other)
        reset(other.release());
    return *this;
}

OwnedFd::~OwnedFd() {
    reset();
}

int OwnedFd::release() noexcept {
    return std::exchange(m_fd, -1);
}

void OwnedFd::reset(int fd) noexcept {
    // Given the descriptor it already holds, it must keep it open.
    if (m_fd >= 0 && m_fd != fd)
        ::close(m_fd);
    m_fd = fd;
}

ErrorOr<void> OwnedFd::close() {
    // Released first, so that the destructor cannot close the same number again.
    int const fd = release();
    // On Linux an interrupted close has already freed the descriptor; a retry could close one
    // another thread just opened.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
        return last_os_error();
    return {};
}

ErrorOr<OwnedFd> open_fd(const char* path, int flags, mode_t mode) {
    int const fd = retry_on_interrupt([&] { return ::open(path, flags, mode); });
    if (fd < 0)
        return last_os_error();
    return OwnedFd(fd);
}

ssize_t read_some(int fd, std::span<std::byte> buffer) noexcept {
    return retry_on_interrupt([&] { return ::read(fd, buffer.data(), buffer.size()); });
}

ssize_t pread_full(int fd, std::span<std::byte> buffer, uint64_t offset) noexcept {
    size_t filled = 0;
    while (filled < buffer.size()) {
        ssize_t const got = retry_on_interrupt([&] {
            return ::pread(fd, buffer.data() + filled, buffer.size() - filled,
                           static_cast<off_t>(offset + filled));
        });
        if (got < 0)
            return -1;
        // End of file gives a short count: 16 bytes asked at offset 4 of a 10-byte file return 6.
        if (got == 0)
            break;
        filled += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(filled);
}

int write_all(int fd, const void* data, size_t size) noexcept {
    auto const* cursor = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t const written = retry_on_interrupt([&] { return ::write(fd, cursor, size); });
        if (written < 0)
            return errno;
        // Without progress the loop would never end, so this counts as an I/O error.
        if (written == 0)
            return EIO;
        cursor += written;
        size -= static_cast<size_t>(written);
    }
    return 0;
}

ErrorOr<std::string> read_to_end(int fd) {
    std::string text;
    char buffer[16384];
    for (;;) {
        ssize_t const got = read_some(fd, std::as_writable_bytes(std::span(buffer)));
        if (got < 0)
            return last_os_error();
        if (got == 0)
            return text;
        text.append(buffer, static_cast<size_t>(got));
    }
}

} // namespace tessil
