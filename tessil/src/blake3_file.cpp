#include "tessil/blake3.h"

#include <memory>

#include <fcntl.h>

#include "tessil/fd.h"

namespace tessil {

namespace {

// Large reads let BLAKE3 hash many chunks at once with SIMD; the buffer is kept per thread so
// hashing many small files costs no allocation or page faults.
constexpr size_t kReadSize = 1 << 20;

} // namespace

ErrorOr<std::string> blake3_reads_hex(const Blake3Read& read, const std::atomic<bool>* cancel) {
    thread_local std::unique_ptr<std::byte[]> buffer;
    if (!buffer)
        buffer = std::make_unique_for_overwrite<std::byte[]>(kReadSize);
    Blake3Hasher hasher;
    for (;;) {
        if (cancel && cancel->load(std::memory_order_seq_cst))
            return Error("cancelled");
        size_t const got = TRY(read(std::span(buffer.get(), kReadSize)));
        if (got == 0)
            return hasher.finalize_hex();
        hasher.update(std::span<const std::byte>(buffer.get(), got));
    }
}

ErrorOr<std::string> blake3_file_hex(int fd, const std::atomic<bool>* cancel) {
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return blake3_reads_hex(
        [fd](std::span<std::byte> buffer) -> ErrorOr<size_t> {
            ssize_t const got = read_some(fd, buffer);
            if (got < 0)
                return last_os_error();
            return static_cast<size_t>(got);
        },
        cancel);
}

ErrorOr<std::string> blake3_file_hex(const std::filesystem::path& path) {
    OwnedFd const fd = TRY(open_fd(path.c_str(), O_RDONLY | O_CLOEXEC));
    return blake3_file_hex(fd.get());
}

} // namespace tessil
