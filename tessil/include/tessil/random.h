#pragma once

#include <cstddef>
#include <string>

namespace tessil {

// `bytes` bytes from the kernel's random source, as lower-case hexadecimal digits: for keys
// and tokens that nothing outside the process may guess.
std::string random_hex(size_t bytes);

} // namespace tessil
