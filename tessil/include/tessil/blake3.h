#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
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

// The digest of everything from the descriptor's position to the end of the file. A read error
// fails the whole digest ("{message} (os error {n})"); it never yields the digest of a part.
ErrorOr<std::string> blake3_file_hex(int fd);
ErrorOr<std::string> blake3_file_hex(const std::filesystem::path& path);

// 64 lower-case hexadecimal digits.
std::string to_hex(const Blake3Digest& digest);

} // namespace tessil
