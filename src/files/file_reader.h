#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tessil/fd.h"
#include "tessil/result.h"

namespace pairwick {

// A regular file opened for reading. Opening never blocks on a FIFO or device that took a
// file's place: anything but a regular file is refused.
class FileReader {
  public:
    static tessil::ErrorOr<FileReader> open(std::string const& path);

    FileReader(FileReader&& other) noexcept = default;
    FileReader& operator=(FileReader&&) = delete;

    uint64_t size() const { return m_size; }
    // For libraries that read a descriptor themselves; it stays owned by the reader.
    int descriptor() const { return m_fd.get(); }

    // Reads at `offset` until `buffer` is full or the file ends; returns the bytes read.
    // Interrupted reads are repeated; any other read error fails the whole call.
    tessil::ErrorOr<size_t> read_at(uint64_t offset, std::span<std::byte> buffer) const;

  private:
    FileReader(tessil::OwnedFd fd, uint64_t size) : m_fd(std::move(fd)), m_size(size) {}

    tessil::OwnedFd m_fd;
    uint64_t m_size{0};
};

// The whole of a regular file, opened as `FileReader` does. Fails when it holds more than
// `max_bytes`, or grew while it was read (a file being written is not taken half-way).
tessil::ErrorOr<std::vector<std::byte>> read_regular_file(std::string const& path,
                                                          uint64_t max_bytes);

tessil::Error system_error_text(int error_number);

} // namespace pairwick
