#include "tessil/blake3.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace tessil {

namespace {

// Large reads let BLAKE3 hash many chunks at once with SIMD; the buffer is kept per thread so
// hashing many small files costs no allocation or page faults.
constexpr size_t kReadSize = 1 << 20;

Error os_error(int code) {
    char buffer[256];
    const char* message = strerror_r(code, buffer, sizeof buffer);
    return Error::formatted("{} (os error {})", message, code);
}

} // namespace

ErrorOr<std::string> blake3_file_hex(int fd) {
    thread_local std::unique_ptr<std::byte[]> buffer;
    if (!buffer)
        buffer = std::make_unique_for_overwrite<std::byte[]>(kReadSize);
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Blake3Hasher hasher;
    for (;;) {
        ssize_t got = ::read(fd, buffer.get(), kReadSize);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return os_error(errno);
        }
        if (got == 0)
            break;
        hasher.update(std::span<const std::byte>(buffer.get(), static_cast<size_t>(got)));
    }
    return hasher.finalize_hex();
}

ErrorOr<std::string> blake3_file_hex(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return os_error(errno);
    auto digest = blake3_file_hex(fd);
    ::close(fd);
    return digest;
}

} // namespace tessil
