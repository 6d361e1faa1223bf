#pragma once

#include <cstddef>
#include <string>

namespace tessil {

// `bytes` bytes from the kernel's random source, as lower-case hexadecimal digits: for keys
// and tokens that nothing outside the process may guess.
std::string random_hex(size_t bytes);

// A random (version 4) UUID as 36 lower-case characters, 8-4-4-4-12 with hyphens: for names of
// temporary files that parallel callers must never share.
std::string random_uuid();

} // namespace tessil
