#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "db/catalogue_db.h"
#include "tessil/runtime.h"

namespace pairwick {

inline constexpr std::chrono::seconds kRemuxTimeout{120};
inline constexpr std::chrono::milliseconds kRemuxPoll{150};
inline constexpr char kMp4CacheFolder[] = "nx_mp4_cache";

// Where the copies live: `nx_mp4_cache` in the data folder, or the temporary folder itself when
// there is no data folder.
std::filesystem::path mp4_cache_dir(const std::optional<std::filesystem::path>& data_dir);

// The stream copy of `path` with the movie box in front, "{key}.mp4" in `cache_dir`, written as
// "{key}.part.mp4" and renamed when complete: first with the first audio stream, then, when that
// fails, without. A copy no older than the source is reused. One remux per path runs at a time;
// a second caller waits and takes the first one's copy. None when no copy could be made.
tessil::Task<std::optional<std::string>> remux_to_cached_mp4(std::filesystem::path cache_dir,
                                                             std::string path);

// The answer of the page's `ensure_playable_mp4`: none when the file plays as it is or when no
// stream copy can make it play; else the copy's path. A native MP4 file whose movie box follows
// its media data, and a file that does not play but whose codec plays in MP4, are copied.
tessil::Task<std::optional<std::string>>
ensure_playable_mp4(CatalogueDb* db, std::filesystem::path cache_dir, std::string path);

} // namespace pairwick
