#include "tessil/random.h"

#include <cerrno>
#include <sys/random.h>
#include <vector>

#include <fmt/format.h>

#include "tessil/fd.h"
#include "tessil/panic.h"

namespace tessil {

namespace {

// Only a signal is worth waiting out: a source that fails otherwise (no getrandom, or one a
// seccomp filter refuses) fails again at every try.
std::vector<unsigned char> random_bytes(size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    size_t filled = 0;
    while (filled < buffer.size()) {
        auto got = ::getrandom(buffer.data() + filled, buffer.size() - filled, 0);
        if (got > 0) {
            filled += static_cast<size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            panic(
                fmt::format("could not retrieve random bytes for uuid: {}", os_error_text(errno)));
        }
    }
    return buffer;
}

} // namespace

std::string random_hex(size_t bytes) {
    std::vector<unsigned char> buffer = random_bytes(bytes);
    std::string text;
    text.reserve(bytes * 2);
    for (auto byte : buffer)
        text += fmt::format("{:02x}", byte);
    return text;
}

std::string random_uuid() {
    std::vector<unsigned char> bytes = random_bytes(16);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80); // RFC 4122 variant
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += fmt::format("{:02x}", bytes[i]);
    }
    return text;
}

} // namespace tessil
