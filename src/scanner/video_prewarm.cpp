/*
 * Filters the catalogue rows of a scan down to the paths that need converting before the page can
 * play them.
 */
#include "scanner/video_prewarm.h"

#include "video/native_playability.h"

namespace pairwick {

std::vector<std::string> videos_to_prewarm(const std::vector<CatalogueRow>& rows) {
    std::vector<std::string> paths;
    for (const CatalogueRow& row : rows) {
        // The negated test would also skip a NaN duration.
        if (!(row.duration > 0) || (row.phash && row.phash->starts_with("afp:")))
            continue;
        if (!is_native_video(row.path, row.codec))
            paths.push_back(row.path);
    }
    return paths;
}

} // namespace pairwick
