#pragma once

// What the media server's access rules read: its folders, and the parts of the application
// state that say which user files may be played.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessil/pinned_file.h"

namespace pairwick {

class CatalogueDb;

struct MediaFolders {
    // The data folder: nx_hls_cache, nx_composite_cache and nx_mp4_cache lie in it.
    std::filesystem::path data_dir;
    // The private temporary folder: posters, slideshow frames, the access log.
    std::filesystem::path temp_dir;

    std::filesystem::path hls_cache_dir() const { return data_dir / "nx_hls_cache"; }
    std::filesystem::path composite_cache_dir() const { return data_dir / "nx_composite_cache"; }
    std::filesystem::path mp4_cache_dir() const { return data_dir / "nx_mp4_cache"; }
};

// The application state as the access rule of local files sees it.
struct MediaAccess {
    std::shared_ptr<CatalogueDb> db;
    // Root A and every other root of the last scan, read under the last-scan lock; none when no
    // scan is stored or the lock is poisoned.
    std::function<std::optional<std::vector<std::string>>()> last_scan_roots;
    // A count read without a lock that changes whenever the catalogue or the last scan's roots
    // may have changed. With it, a decision is kept for its path until the count changes; none:
    // every request is decided afresh.
    std::function<uint64_t()> version;
};

// Asked at every check; none while the application state is not registered.
using MediaAccessSource = std::function<std::optional<MediaAccess>()>;

// The access rule's decision on one path, taken on the file actually opened: the rules judge the
// opened file's real path, so a link or folder swapped in after a scan cannot lead elsewhere,
// and the answer is read from the same descriptor.
struct VfileDecision {
    bool allowed = false;
    // The file judged, refused or not; none when nothing could be opened (an allowed temporary
    // file that does not exist yet, answered as missing).
    std::optional<tessil::PinnedFile> file;
};

// Whether `path` (absolute, as the page sent it) may be played, by the first rule that holds:
// 1. an HLS file ("nx_hls_*" folder, .ts or .m3u8), poster or slideshow frame (.jpg) in the
//    temporary folder, whose folder and (when it exists) the file itself resolve inside it;
// 2. a file resolving inside nx_mp4_cache;
// then the path must lead to an existing file, and
// 3. the catalogue has a row for the file's real path, or for the path text exactly as sent
//    when no link at its end leads elsewhere (folders on the way may be links), or
// 4. its real path lies inside a root of the last scan.
// Every error counts as a refusal. Touches the file system and the catalogue: blocking pool.
VfileDecision decide_vfile(const MediaFolders& folders, const std::optional<MediaAccess>& access,
                           std::string_view path);

// decide_vfile's verdict alone.
bool is_vfile_allowed(const MediaFolders& folders, const std::optional<MediaAccess>& access,
                      std::string_view path);

// The real path of `path`: every link, "." and ".." resolved; none when it or a folder on its
// way is missing.
std::optional<std::filesystem::path> canonical_of(const std::filesystem::path& path);

// True when `path` lies inside `folder` or is it, compared component by component as written
// (empty and "." components ignored), without touching the file system.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

} // namespace pairwick
