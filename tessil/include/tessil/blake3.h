#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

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

// 64 lower-case hexadecimal digits.
std::string to_hex(const Blake3Digest& digest);

} // namespace tessil
