#include "files/file_reader.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pairwick {

tessil::Error system_error_text(int error_number) {
    return tessil::Error(std::error_code(error_number, std::generic_category()).message());
}

tessil::ErrorOr<FileReader> FileReader::open(std::string const& path) {
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return system_error_text(errno);
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        int const error = errno;
        ::close(fd);
        return system_error_text(error);
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        return tessil::Error("not a regular file");
    }
    return FileReader(fd, static_cast<uint64_t>(status.st_size));
}

FileReader::FileReader(FileReader&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_size(other.m_size) {}

FileReader::~FileReader() {
    if (m_fd >= 0)
        ::close(m_fd);
}

tessil::ErrorOr<size_t> FileReader::read_at(uint64_t offset, std::span<std::byte> buffer) const {
    size_t filled = 0;
    while (filled < buffer.size()) {
        ssize_t const got = ::pread(m_fd, buffer.data() + filled, buffer.size() - filled,
                                    static_cast<off_t>(offset + filled));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return system_error_text(errno);
        }
        if (got == 0)
            break;
        filled += static_cast<size_t>(got);
    }
    return filled;
}

tessil::ErrorOr<std::vector<std::byte>> read_regular_file(std::string const& path,
                                                          uint64_t max_bytes) {
    auto const file = TRY(FileReader::open(path));
    if (file.size() > max_bytes)
        return tessil::Error::formatted("file of {} bytes exceeds the reading limit of {} bytes",
                                        file.size(), max_bytes);
    // One byte more than its size tells a file that grew since it was opened.
    std::vector<std::byte> bytes(file.size() + 1);
    size_t const got = TRY(file.read_at(0, bytes));
    if (got > file.size())
        return tessil::Error("the file grew while it was read");
    bytes.resize(got);
    return bytes;
}

} // namespace pairwick
