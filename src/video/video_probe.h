#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "db/catalogue_db.h"
#include "image_features/photo_pipeline.h"
#include "tessil/result.h"
#include "tessil/runtime.h"

namespace pairwick {

inline constexpr std::chrono::seconds kProbeTimeout{30};

// What ffmpeg's banner says of a video.
struct VideoInfo {
    // "{width}x{height}" or "Unknown".
    std::string resolution{kUnknownText};
    // The first word after "Video:", "Unknown" without a stream line, "" for an empty one.
    std::string codec{kUnknownText};
    // The container's format list ("mov,mp4,m4a,3gp,3g2,mj2", "mpegts") or "Unknown".
    std::string format{kUnknownText};
    double duration{0};
    double fps{0};

    bool operator==(const VideoInfo&) const = default;
};

// "H:M:S" as seconds; 0 unless the text has exactly three colon-separated parts. A part that is
// not a number (surrounding spaces included) counts 0.
double parse_hms_seconds(std::string_view text);

// Reads the banner ffmpeg prints on its error stream for "-i file". Lines end at "\n", "\r\n"
// or a lone "\r" (progress lines), so a progress line never hides the line after it.
VideoInfo parse_video_banner(std::string_view error_stream);

// Runs ffmpeg on the file (a regular file, given as "file:" + path) with a 30 s time-out and
// reads its banner; ffmpeg's failure status is expected (no output given) and ignored. A path
// that names no regular file gives the defaults at once, as a file ffmpeg cannot open does.
// Fails with "Invalid video path" for a path that is not UTF-8, the runner's text, or "ffmpeg
// probe timed out for {path}".
tessil::Task<tessil::ErrorOr<VideoInfo>> probe_video_with_ffmpeg(std::string path);

// A probe with the last line ffmpeg printed, which says why a file could not be read.
struct ProbeReport {
    VideoInfo info;
    std::string last_line;
};
tessil::Task<tessil::ErrorOr<ProbeReport>> probe_video_report(std::string path);

// Duration, resolution and codec of one catalogue row, as stored; callers judge the values.
struct CachedVideoFacts {
    double duration{0};
    std::string resolution;
    std::string codec;
};

// The row of `path` on the reader connection, none without one. Fails with "DB lock poisoned"
// or the SQLite layer's text (a column of another storage class included). Blocks for one
// query.
tessil::ErrorOr<std::optional<CachedVideoFacts>> lookup_cached_video_info(CatalogueDb& db,
                                                                          std::string_view path);

} // namespace pairwick
