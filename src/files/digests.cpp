/*
 * Computes BLAKE3 digests of files at three reading costs, and takes size and modification time
 * from stat data. Each digest that takes a path opens its own FileReader and works with the size
 * recorded at that open. Up to the sampling threshold content_hash goes through whole_file_hash,
 * as full_content_hash does, so the two give equal text there. The metadata functions all end in
 * size_and_mtime_of, so their times are rounded alike and can be compared.
 */
#include "files/digests.h"

#include <cerrno>
#include <vector>

#include <sys/stat.h>

#include "files/file_reader.h"
#include "tessil/blake3.h"

namespace pairwick {

tessil::ErrorOr<std::string> whole_file_hash(FileReader const& file,
                                             std::atomic<bool> const* cancel) {
    uint64_t offset = 0;
    return tessil::blake3_reads_hex(
        [&](std::span<std::byte> buffer) -> tessil::ErrorOr<size_t> {
            size_t const got = TRY(file.read_at(offset, buffer));
            offset += got;
            return got;
        },
        cancel);
}

FileSizeAndMtime file_size_and_mtime(std::string const& path) {
    return read_size_and_mtime(path).value_or(FileSizeAndMtime{});
}

std::optional<FileSizeAndMtime> read_size_and_mtime(std::string const& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return size_and_mtime_of(status);
}

FileSizeAndMtime size_and_mtime_of(struct stat const& status) {
    FileSizeAndMtime facts;
    facts.size = static_cast<uint64_t>(status.st_size);
    // A double near 1.7 billion steps by about 0.24 microseconds, so the nanoseconds are rounded;
    // that stays far inside kMtimeToleranceSeconds.
    if (status.st_mtim.tv_sec >= 0)
        facts.mtime = static_cast<double>(status.st_mtim.tv_sec) +
                      static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
    return facts;
}

tessil::ErrorOr<std::string> content_hash(std::string const& path) {
    auto const file = TRY(FileReader::open(path));
    uint64_t const size = file.size();
    if (size <= kSampleAboveBytes)
        return whole_file_hash(file);
    std::vector<std::byte> buffer(kSampleBytes);
    tessil::Blake3Hasher hasher;
    // Samples start at multiples of a tenth of the size: a 200,000,000-byte file is read at 0,
    // 20,000,000 and so on up to 180,000,000. Changing the step or the count changes the digest of
    // every sampled file.
    uint64_t const step = size / kSampleCount;
    for (int k = 0; k < kSampleCount; ++k) {
        size_t const got = TRY(file.read_at(step * static_cast<uint64_t>(k), buffer));
        if (got == 0)
            break;
        hasher.update(std::span(buffer.data(), got));
    }
    hasher.update(std::to_string(size));
    return hasher.finalize_hex();
}

tessil::ErrorOr<std::string> quick_file_hash(std::string const& path) {
    auto const file = TRY(FileReader::open(path));
    uint64_t const size = file.size();
    // Up to 65536 bytes all three offsets are 0 and the same bytes are hashed three times. A
    // 100,000-byte file is read at 0, 17232 and 34464, so its chunks overlap.
    uint64_t const last = size >= kQuickChunkBytes ? size - kQuickChunkBytes : 0;
    std::vector<std::byte> buffer(kQuickChunkBytes);
    tessil::Blake3Hasher hasher;
    for (uint64_t offset : {uint64_t(0), last / 2, last}) {
        size_t const got = TRY(file.read_at(offset, buffer));
        hasher.update(std::span(buffer.data(), got));
    }
    std::byte size_bytes[8];
    // Shifting instead of copying memory keeps the byte order, and so the digest, the same on
    // every host.
    for (int i = 0; i < 8; ++i)
        size_bytes[i] = static_cast<std::byte>(size >> (8 * i));
    hasher.update(std::span<std::byte const>(size_bytes, 8));
    return hasher.finalize_hex();
}

tessil::ErrorOr<std::string> full_content_hash(std::string const& path) {
    auto const file = TRY(FileReader::open(path));
    return whole_file_hash(file);
}

} // namespace pairwick
