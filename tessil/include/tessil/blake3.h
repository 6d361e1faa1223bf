#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tessil/result.h"

namespace tessil {

using Blake3Digest = std::array<uint8_t, 32>;

// Incremental BLAKE3; finalize() may be called more than once.
class Blake3Hasher {
  public:
    Blake3Hasher();
    ~Blake3Hasher();
    Blake3Hasher(Blake3Hasher&&) noexcept;
    Blake3Hasher& operator=(Blake3Hasher&&) noexcept;

    void update(std::span<const std::byte> bytes);
    void update(std::string_view bytes);
    Blake3Digest finalize() const;
    std::string finalize_hex() const;

  private:
    struct State;
    std::unique_ptr<State> m_state;
};

Blake3Digest blake3(std::span<const std::byte> bytes);
std::string blake3_hex(std::span<const std::byte> bytes);
std::string blake3_hex(std::string_view bytes);

// Fills the buffer it is given from where the last call ended: the count (0 at the end), or the
// error that fails the digest.
using Blake3Read = std::function<ErrorOr<size_t>(std::span<std::byte>)>;

// The one whole-file loop: 1 MiB reads into a buffer kept per thread until a read returns 0.
// A read error fails the whole digest; it never yields the digest of a part. `cancel`, when
// given, is read before every read and ends the digest with the error "cancelled".
ErrorOr<std::string> blake3_reads_hex(const Blake3Read& read,
                                      const std::atomic<bool>* cancel = nullptr);

// The digest of everything from the descriptor's position to the end of the file; a read error
// is "{message} (os error {n})".
ErrorOr<std::string> blake3_file_hex(int fd, const std::atomic<bool>* cancel = nullptr);
ErrorOr<std::string> blake3_file_hex(const std::filesystem::path& path);

// 64 lower-case hexadecimal digits.
std::string to_hex(const Blake3Digest& digest);

} // namespace tessil
