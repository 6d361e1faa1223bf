#include "tessil/random.h"

#include <cerrno>
#include <sys/random.h>
#include <vector>

#include <fmt/format.h>

namespace tessil {

std::string random_hex(size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    size_t filled = 0;
    while (filled < buffer.size()) {
        auto got = ::getrandom(buffer.data() + filled, buffer.size() - filled, 0);
        if (got > 0)
            filled += static_cast<size_t>(got);
    }
    std::string text;
    text.reserve(bytes * 2);
    for (auto byte : buffer)
        text += fmt::format("{:02x}", byte);
    return text;
}

} // namespace tessil
