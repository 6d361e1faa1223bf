#pragma once

// The media server's routes, after the token that begins every path:
//   /vfile/{absolute path as one percent-encoded segment}  an allowed local file
//   /hls/{stream folder}/{file}                            nx_hls_cache playlists and segments
//   /comp/{mosaic folder}/{file}                           nx_composite_cache
//   /poster/{name}                                         poster and slideshow frames
// Refusals are bare statuses; most of them write one access-log line.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "media_server/media_access.h"
#include "media_server/vfile_decision_cache.h"
#include "tessil/loopback_http.h"

namespace pairwick {

struct MediaRoutes {
    MediaFolders folders;
    MediaAccessSource access;
    std::string token;
    // Kept decisions of the file route; none decides every request afresh.
    std::shared_ptr<VfileDecisionCache> decisions;
};

// One request in, one answer out; the method is not looked at, nor the query. Blocking (the
// access rules and the file's open): runs on the pool.
tessil::HttpAnswer route_media_request(const MediaRoutes& routes,
                                       const tessil::HttpRequestHead& request);

// The answer to a file-route request whose file was allowed before and is still the same file,
// while nothing the rules read has changed since: a few calls on that file, no folder resolved,
// no catalogue asked, no log line. None for everything else, left to route_media_request. For
// the endpoint's I/O threads.
std::optional<tessil::HttpAnswer> quick_media_answer(const MediaRoutes& routes,
                                                     const tessil::HttpRequestHead& request);

// A playlist or segment two levels below nx_hls_cache or nx_composite_cache, or a poster or
// slideshow frame by name; never the stream folder's side file `.meta`. Text only.
bool is_servable_cache_file(const std::filesystem::path& path);

} // namespace pairwick
