#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/catalogue_db.h"
#include "tessil/json.h"
#include "tessil/result.h"
#include "tessil/runtime.h"

namespace pairwick {

inline constexpr char kHlsCacheFolder[] = "nx_hls_cache";
inline constexpr char kHlsPlaylistName[] = "stream.m3u8";
inline constexpr char kHlsMetaName[] = ".meta";
inline constexpr std::chrono::seconds kHlsSlotWait{8};
inline constexpr std::chrono::milliseconds kHlsFirstSegmentLimit{20000};
inline constexpr std::chrono::milliseconds kHlsPoll{100};
inline constexpr char kHlsBusy[] = "HLS busy: все слоты транскодов заняты (повторите попытку)";
// Linux has no hardware H.264 encoder to try first: software only.
inline constexpr char kHlsEncoder[] = "libx264";

// What a start needs of the application around it.
struct HlsContext {
    // The folder of the stream directories: nx_hls_cache in the data folder (the one the media
    // server serves under "/hls/"), or the temporary folder before the state is registered.
    std::filesystem::path stream_root;
    // The media server's base URL; empty when it did not start.
    std::string base_url;
    // None before the state is registered.
    std::shared_ptr<CatalogueDb> db;
    // Sends "hls_ready" with its payload to the page; unset where nobody listens.
    std::function<void(const tessil::Json&)> emit_ready;
    // Keeps `stream_root` within its cache limits; run on the blocking pool each time a start
    // adds a stream directory, so that the cache never stays above them. Unset: no limits.
    std::function<void()> keep_within_limits;
};

// The answer of a start: `url`, `duration` (null when not finite), `width`, in that order.
struct HlsStart {
    std::string url;
    double duration{0};
    int32_t width{0};

    tessil::Json to_json() const;
};

// A negative width counts as 0, which means full size.
int32_t effective_hls_width(int32_t requested);
// "{path}|{width}": the encode's name in the registry and among the starts in progress.
std::string hls_stream_key(std::string_view path, int32_t width);
// "{path cache key}_{width}".
std::string hls_stream_dir_name(std::string_view path, int32_t width);
std::string hls_scale_filter(int32_t width);
// The encoder's arguments after the program name: `input` and `playlist` as ffmpeg takes them.
std::vector<std::string> hls_encoder_args(const std::string& input, const std::string& playlist,
                                          int32_t width);

// The side file's text as written at a fresh start ("dur=12.500\n") and once the stream is
// recognised as finished (with "complete=1\n" after it).
std::string stream_meta_text(double duration, bool complete);
// The complete mark of a side file; none when it cannot be read as UTF-8 text or its duration is
// not above 0.
std::optional<bool> read_stream_meta(const std::filesystem::path& meta);

// Answers the stream of `path` (an absolute path to a regular file) at `width`: joins a running
// encode of it, answers a finished one, or encodes it anew under a transcode slot (waiting at most
// 8 s for one), answering once the first segment is listed and after "hls_ready" went out. One
// start per path and width runs at a time; a second waits and joins the first one's encode.
tessil::Task<tessil::ErrorOr<HlsStart>> start_hls(HlsContext context, std::string path,
                                                  int32_t width);

// The page's player of `path` went away: its encodes give up their transcode slots and go on at
// nice 10 (every thread), so that their streams become complete; the slotless encodes of other
// videos left by earlier stops are killed. Mosaic encoders are never touched.
void stop_hls_streams(std::string_view path);

} // namespace pairwick
