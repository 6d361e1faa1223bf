#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tessil/utf8.h"

namespace pairwick {

// Text tests on path names shared by the walk, the digests and the grouping. None of them
// touches the file system.

using tessil::is_valid_utf8;

// Full Unicode lower-casing (ICU, root locale); the input must be valid UTF-8.
std::string to_lower_full(std::string_view text);

// The last ordinary component of a path, trailing separators ignored; nothing for a root,
// an empty path, "." or "..".
std::optional<std::string_view> last_name_of(std::string_view path);

// Text after the last dot of the last component, when that component has a dot that is not
// its first character; "" for a name ending in a dot. Not lower-cased, not UTF-8 checked.
std::optional<std::string_view> raw_extension_of(std::string_view path);

// The extension lower-cased; nothing when the path has none or the name is not valid UTF-8.
std::optional<std::string> lower_extension_of(std::string_view path);

// The last component up to its last dot (whole name when it has no dot or only a leading
// one; ".." is its own stem); "" when not valid UTF-8.
std::string file_stem_of(std::string_view path);

} // namespace pairwick

namespace pairwick {

// The text with every invalid UTF-8 sequence replaced by U+FFFD, for log lines and events.
std::string lossy_utf8(std::string_view text);

} // namespace pairwick
