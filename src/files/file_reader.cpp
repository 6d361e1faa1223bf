/*
 * Opens regular files and reads them at absolute offsets, with system failures turned into error
 * text. The constructor is private, so a reader comes from FileReader::open and holds a descriptor
 * already checked there, with the size of that moment. read_regular_file builds on open and
 * read_at.
 */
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
    // O_NONBLOCK keeps the open from waiting for a FIFO's writer, O_NOCTTY keeps a terminal from
    // becoming the controlling one, and O_CLOEXEC keeps the descriptor out of executed programs.
    tessil::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid())
        return system_error_text(errno);
    struct stat status {};
    // Asks the descriptor, not the path, so the check holds for the very file that is read even if
    // the path is replaced meanwhile.
    if (::fstat(fd.get(), &status) != 0)
        return system_error_text(errno);
    if (!S_ISREG(status.st_mode))
        return tessil::Error("not a regular file");
    return FileReader(std::move(fd), static_cast<uint64_t>(status.st_size));
}

tessil::ErrorOr<size_t> FileReader::read_at(uint64_t offset, std::span<std::byte> buffer) const {
    ssize_t const got = tessil::pread_full(m_fd.get(), buffer, offset);
    if (got < 0)
        return system_error_text(errno);
    return static_cast<size_t>(got);
}

tessil::ErrorOr<std::vector<std::byte>> read_regular_file(std::string const& path,
                                                          uint64_t max_bytes) {
    auto const file = TRY(FileReader::open(path));
    // Checked before the buffer is allocated, so the limit also bounds the memory used.
    if (file.size() > max_bytes)
        return tessil::Error::formatted("file of {} bytes exceeds the reading limit of {} bytes",
                                        file.size(), max_bytes);
    // One byte more than its size tells a file that grew since it was opened.
    std::vector<std::byte> bytes(file.size() + 1);
    size_t const got = TRY(file.read_at(0, bytes));
    if (got > file.size())
        return tessil::Error("the file grew while it was read");
    // Drops the spare byte. A file that shrank is no error: opened at 100 bytes and read as 60, it
    // yields 60.
    bytes.resize(got);
    return bytes;
}

} // namespace pairwick
