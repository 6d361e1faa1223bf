#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_args.h"
#include "commands/command_host.h"
#include "tessil/json.h"
#include "tessil/result.h"
#include "tessil/runtime.h"

namespace pairwick {

struct AppState;

struct HlsStartArgs {
    std::string path;
    int32_t width{0};
    static constexpr std::tuple kKeys{ArgKey{"path", &HlsStartArgs::path},
                                      ArgKey{"width", &HlsStartArgs::width}};
};

struct CompositeLayoutArgs {
    std::vector<std::string> paths;
    std::optional<int32_t> cell_width;
    std::optional<uint64_t> cols;
    std::optional<std::vector<double>> ars;
    static constexpr std::tuple kKeys{
        ArgKey{"paths", &CompositeLayoutArgs::paths},
        ArgKey{"cellWidth", &CompositeLayoutArgs::cell_width},
        ArgKey{"cols", &CompositeLayoutArgs::cols},
        ArgKey{"ars", &CompositeLayoutArgs::ars},
    };
};

// The keys of start_composite_stream and stop_composite_stream: the layout's, then the stream's.
struct CompositeStreamArgs : CompositeLayoutArgs {
    std::optional<bool> audio;
    std::optional<std::vector<bool>> muted;
    std::optional<double> start_at;
    std::optional<std::string> bg;
    static constexpr auto kKeys = std::tuple_cat(
        CompositeLayoutArgs::kKeys, std::tuple{ArgKey{"audio", &CompositeStreamArgs::audio},
                                               ArgKey{"muted", &CompositeStreamArgs::muted},
                                               ArgKey{"startAt", &CompositeStreamArgs::start_at},
                                               ArgKey{"bg", &CompositeStreamArgs::bg}});
};

namespace commands {

// The scope guard, then the first 8192 bytes of the regular file as UTF-8, every invalid
// sequence (also a character cut at the limit) replaced by U+FFFD. The file is opened without
// blocking and must be a regular file, so a FIFO or device never holds the caller. Failures are
// the operating system's display text; no partial text is ever returned.
tessil::Task<tessil::ErrorOr<tessil::Json>> read_text_file_preview(std::shared_ptr<AppState> state,
                                                                   PathArgs args);

// The media server's base URL, empty when it did not start.
tessil::ErrorOr<tessil::Json> get_hls_base_url(std::shared_ptr<AppState> state);

// After the scope guard: the path of the video's JPEG poster in the data folder's poster cache.
tessil::Task<tessil::ErrorOr<tessil::Json>> get_video_poster(std::shared_ptr<AppState> state,
                                                             PathArgs args);
// Frames, sound and facts of a video for the slideshow player; no scope guard.
tessil::Task<tessil::ErrorOr<tessil::Json>> get_video_slideshow(CommandHost& host, PathArgs args);
// Whether the webview plays the file as it is; never fails.
tessil::Task<tessil::ErrorOr<tessil::Json>> is_video_native(CommandHost& host, PathArgs args);
// The path of a stream-copied MP4 that plays, or null when the file plays as it is or no copy
// can make it play; never fails.
tessil::Task<tessil::ErrorOr<tessil::Json>> ensure_playable_mp4(CommandHost& host, PathArgs args);

// Of any path, scanned or not: the catalogued duration when it is positive, else the probe's
// when that is, else "unknown video duration".
tessil::Task<tessil::ErrorOr<tessil::Json>> get_video_duration(std::shared_ptr<AppState> state,
                                                               PathArgs args);
// Of any path: the probe's resolution ("Unknown" for a file ffmpeg cannot read).
tessil::Task<tessil::ErrorOr<tessil::Json>> get_video_resolution(CommandHost& host, PathArgs args);

// The group's readable videos as one mosaic stream: "composite_ready" (or "composite_failed")
// goes out before the answer.
tessil::Task<tessil::ErrorOr<tessil::Json>> start_composite_stream(CommandHost& host,
                                                                   CompositeStreamArgs args);
// Sends the mosaic's encoder to the background at low priority; null, also when no input is
// readable.
tessil::Task<tessil::ErrorOr<tessil::Json>> stop_composite_stream(CommandHost& host,
                                                                  CompositeStreamArgs args);
// The grid of the given paths, none of them probed; never fails once its arguments are read.
tessil::ErrorOr<tessil::Json> composite_layout(CompositeLayoutArgs args);

} // namespace commands

} // namespace pairwick
