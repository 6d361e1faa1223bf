#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pairwick {

// The name of a path's entries in the caches (MP4 copies, posters, slideshow files, HLS
// streams): BLAKE3 of the path text exactly as given, as 64 lower-case hexadecimal digits.
std::string path_cache_key(std::string_view path);

// True when `entry` is a regular file made no earlier than `source` last changed (the later of
// its modification and status-change times, so that a file moved over the path with an old
// modification time counts as changed too). A file replaced at the same path must never show
// what was made of the file before it. A source whose status cannot be read leaves an existing
// entry current: nothing newer could be made of it.
bool cache_entry_is_current(const std::filesystem::path& entry, std::string_view source);

} // namespace pairwick
