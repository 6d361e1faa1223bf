#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "files/file_reader.h"
#include "tessil/result.h"

namespace pairwick {

// Byte counts of the digests' reads.
inline constexpr size_t kQuickChunkBytes = 65536;
inline constexpr size_t kSampleBytes = 1048576;
inline constexpr uint64_t kSampleAboveBytes = 104857600;
inline constexpr int kSampleCount = 10;

struct FileSizeAndMtime {
    uint64_t size{0};
    // Seconds since the Unix epoch with nanoseconds as fraction; 0 when unknown or before it.
    double mtime{0};
};

// Modification times closer than this stand for the same version of a file: the catalogue's
// row reuse and the file jobs' "changed since the scan" check must agree on it.
inline constexpr double kMtimeToleranceSeconds = 0.01;

inline bool is_same_mtime(double a, double b) {
    return std::fabs(a - b) < kMtimeToleranceSeconds;
}

// The size and time of metadata already read; a time before the epoch reads as 0.
FileSizeAndMtime size_and_mtime_of(struct stat const& status);
// Follows symbolic links; size 0 and time 0 when the metadata cannot be read.
FileSizeAndMtime file_size_and_mtime(std::string const& path);
// The same, or nothing when the metadata cannot be read; a time before the epoch reads as 0.
std::optional<FileSizeAndMtime> read_size_and_mtime(std::string const& path);

// BLAKE3 of the whole file up to 100 MiB; above that, of ten 1 MiB samples and the size as
// decimal text. 64 lower-case hexadecimal digits, or the system's error text. A read error
// fails the digest: it never covers only part of what it should.
tessil::ErrorOr<std::string> content_hash(std::string const& path);

// BLAKE3 of three 64 KiB chunks (start, middle, end) and the size as 8 little-endian bytes.
tessil::ErrorOr<std::string> quick_file_hash(std::string const& path);

// BLAKE3 of every byte, read in 1 MiB reads.
tessil::ErrorOr<std::string> full_content_hash(std::string const& path);

// The same of an open file; with `cancel`, the flag is read before every read and a set flag
// fails the digest.
tessil::ErrorOr<std::string> whole_file_hash(FileReader const& file,
                                             std::atomic<bool> const* cancel = nullptr);

} // namespace pairwick
