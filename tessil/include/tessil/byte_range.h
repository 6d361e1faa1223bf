#pragma once

// Single byte ranges of a Range header, as the loopback endpoints serve them.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessil {

// Inclusive offsets: 0 <= first <= last <= size - 1.
struct ByteRange {
    uint64_t first = 0;
    uint64_t last = 0;

    uint64_t length() const { return last - first + 1; }
    bool operator==(const ByteRange&) const = default;
};

// The media server's reading of a Range header against a file of `size` >= 1 bytes. It never
// gives a range that starts at or beyond the size, so the server never answers 416: where HTTP
// would refuse or ignore a header, this reading picks bytes instead (see the comments inside).
// None means "send the whole file": no header, not "bytes=", or several ranges.
std::optional<ByteRange> parse_byte_range(std::optional<std::string_view> header, uint64_t size);

// The asset endpoint's strict reading, as HTTP has it: a malformed header or several ranges
// count as none; a range that starts at or beyond the size is unsatisfiable (416).
enum class StrictRangeKind { None, Satisfiable, Unsatisfiable };
struct StrictRange {
    StrictRangeKind kind = StrictRangeKind::None;
    ByteRange range;
};
StrictRange parse_strict_byte_range(std::string_view header, uint64_t size);

} // namespace tessil
