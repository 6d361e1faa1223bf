/*
 * Wraps the BLAKE3 C library's incremental hasher: input goes in through update in pieces of any
 * size, and the one-shot functions run the same hasher once, with to_hex making the text forms.
 */
#include "tessil/blake3.h"

#include <blake3.h>

namespace tessil {

struct Blake3Hasher::State {
    blake3_hasher hasher;
};

Blake3Hasher::Blake3Hasher() : m_state(std::make_unique<State>()) {
    blake3_hasher_init(&m_state->hasher);
}
// Defaulted here because State is complete only in this file, and deleting it needs the full type.
Blake3Hasher::~Blake3Hasher() = default;
// The source is left with a null m_state, so it may then only be destroyed or assigned to.
Blake3Hasher::Blake3Hasher(Blake3Hasher&&) noexcept = default;
Blake3Hasher& Blake3Hasher::operator=(Blake3Hasher&&) noexcept = default;

void Blake3Hasher::update(std::span<const std::byte> bytes) {
    blake3_hasher_update(&m_state->hasher, bytes.data(), bytes.size());
}

void Blake3Hasher::update(std::string_view bytes) {
    blake3_hasher_update(&m_state->hasher, bytes.data(), bytes.size());
}

// Leaves the hashing state unchanged, so more updates may follow and a later call covers all input
// so far.
Blake3Digest Blake3Hasher::finalize() const {
    Blake3Digest digest;
    blake3_hasher_finalize(&m_state->hasher, digest.data(), digest.size());
    return digest;
}

std::string Blake3Hasher::finalize_hex() const {
    return to_hex(finalize());
}

Blake3Digest blake3(std::span<const std::byte> bytes) {
    Blake3Hasher hasher;
    hasher.update(bytes);
    return hasher.finalize();
}

std::string blake3_hex(std::span<const std::byte> bytes) {
    return to_hex(blake3(bytes));
}

std::string blake3_hex(std::string_view bytes) {
    return blake3_hex(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

std::string to_hex(const Blake3Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(digest.size() * 2, '0');
    for (size_t i = 0; i < digest.size(); ++i) {
        // High nibble first: byte 0x3f becomes "3f".
        text[2 * i] = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 0xf];
    }
    return text;
}

} // namespace tessil
