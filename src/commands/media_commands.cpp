/*
 * Answers the page's requests about media files: text previews, posters, slideshows, playability,
 * durations, resolutions and mosaic streams. Each command prepares its inputs, hands the work to a
 * video, composite or blocking task, and turns the result into JSON. Those that read a
 * CommandHost's state also run without one, while those given the state itself dereference it. The
 * text preview and the poster first require the path to be in scope.
 */
#include "commands/media_commands.h"

#include <cerrno>
#include <fcntl.h>
#include <span>
#include <sys/stat.h>

#include <fmt/format.h>

#include "app/app_state.h"
#include "commands/path_scope_guard.h"
#include "composite/composite_layout.h"
#include "composite/composite_stop.h"
#include "composite/composite_stream.h"
#include "files/path_text.h"
#include "platform/app_folders.h"
#include "scanner/last_scan.h"
#include "tessil/fd.h"
#include "video/ffmpeg_runner.h"
#include "video/native_playability.h"
#include "video/playable_mp4.h"
#include "video/posters.h"
#include "video/slideshows.h"
#include "video/video_probe.h"

namespace pairwick {

using tessil::Error;
using tessil::ErrorOr;
using tessil::Json;

namespace {

// Counts bytes read, not characters; the returned text can be longer, since each U+FFFD put in
// takes three bytes.
constexpr size_t kTextPreviewLimit = 8192;

ErrorOr<std::string> read_text_preview(const std::string& path) {
    // O_NONBLOCK: opening a FIFO without a writer would otherwise wait forever.
    auto fd = TRY(tessil::open_fd(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    // Asks about the open descriptor rather than the path, so the file tested is the file read
    // even if the name is replaced in between.
    if (::fstat(fd.get(), &st) != 0)
        return tessil::last_os_error();
    // A folder can be opened read-only without an error, so it is caught here and gets the
    // system's own text for it.
    if (S_ISDIR(st.st_mode))
        return tessil::os_error(EISDIR);
    if (!S_ISREG(st.st_mode))
        return Error("not a regular file");

    std::string buffer(kTextPreviewLimit, '\0');
    size_t filled = 0;
    // A read may return less than asked, so reading goes on to the limit or the end of the file. A
    // 100-byte file gives 100, then 0, and ends with filled at 100; a longer file stops at 8192.
    while (filled < kTextPreviewLimit) {
        ssize_t got =
            tessil::read_some(fd.get(), std::as_writable_bytes(std::span(buffer)).subspan(filled));
        if (got < 0)
            return tessil::last_os_error();
        if (got == 0)
            break;
        filled += static_cast<size_t>(got);
    }
    // Drops the zero bytes the buffer was created with, which would otherwise end the text of a
    // shorter file.
    buffer.resize(filled);
    return lossy_utf8(buffer);
}

constexpr char kUnknownVideoDuration[] = "unknown video duration";

// The scope guard over a path from the page, off the runtime's workers (it queries the
// catalogue).
tessil::Task<ErrorOr<void>> guarded_path(std::shared_ptr<AppState> state, std::string path) {
    // Both are dereferenced inside the job, so they must be set before it starts.
    VERIFY(state->db && state->last_scan);
    auto task = tessil::run_blocking(
        [db = state->db, last_scan = state->last_scan, path = std::move(path)]() -> ErrorOr<void> {
            return check_paths_in_scope(*db, *last_scan, {path});
        });
    co_return co_await std::move(task);
}

// The state's catalogue and data folder, when the state is registered.
struct VideoContext {
    // Null without a state. The commands pass it on as a raw pointer, so this owner has to stay in
    // their frame until the task they await is done.
    std::shared_ptr<CatalogueDb> db;
    std::optional<std::filesystem::path> data_dir;
};

// Start and stop both build their request here, so equal arguments give equal requests. Absent
// lists become empty and absent flags false, while the cell width, columns, start time and
// background are passed on as optionals. The values are positional and must follow the field order
// of CompositeRequest.
CompositeRequest composite_request(CompositeStreamArgs args) {
    return {std::move(args.paths),
            args.cell_width,
            args.cols,
            args.ars.value_or(std::vector<double>{}),
            args.audio.value_or(false),
            args.muted.value_or(std::vector<bool>{}),
            args.start_at,
            std::move(args.bg)};
}

VideoContext video_context(CommandHost& host) {
    auto state = host.app_state();
    if (!state)
        return {};
    return {state->db, state->data_dir};
}

} // namespace

namespace commands {

tessil::Task<ErrorOr<Json>> read_text_file_preview(std::shared_ptr<AppState> state, PathArgs args) {
    VERIFY(state->db && state->last_scan);
    auto task = tessil::run_blocking([db = state->db, last_scan = state->last_scan,
                                      path = std::move(args.path)]() -> ErrorOr<Json> {
        // A refusal leaves the job here, before the file is opened.
        TRY(check_paths_in_scope(*db, *last_scan, {path}));
        return Json(TRY(read_text_preview(path)));
    });
    co_return co_await std::move(task);
}

ErrorOr<Json> get_hls_base_url(std::shared_ptr<AppState> state) {
    return Json(state->hls_base_url);
}

tessil::Task<ErrorOr<Json>> get_video_poster(std::shared_ptr<AppState> state, PathArgs args) {
    // The path is copied for the check because the poster task below still needs it; only that
    // last use may move it.
    auto checking = guarded_path(state, args.path);
    auto checked = co_await std::move(checking);
    if (checked.is_error())
        co_return checked.release_error();
    auto making = make_video_poster(state->data_dir, std::move(args.path));
    auto made = co_await std::move(making);
    if (made.is_error())
        co_return made.release_error();
    co_return Json(made.release_value());
}

tessil::Task<ErrorOr<Json>> get_video_slideshow(CommandHost& host, PathArgs args) {
    VideoContext context = video_context(host);
    auto building = build_slideshow(context.db.get(), context.data_dir, std::move(args.path));
    auto built = co_await std::move(building);
    if (built.is_error())
        co_return built.release_error();
    const SlideshowInfo& info = built.value();
    // The audio_path key is in every successful reply, as null when there is no sound file.
    co_return Json{{"duration", info.duration},
                   {"resolution", info.resolution},
                   {"frames", info.frames},
                   {"audio_path", info.audio_path ? Json(*info.audio_path) : Json(nullptr)}};
}

tessil::Task<ErrorOr<Json>> is_video_native(CommandHost& host, PathArgs args) {
    VideoContext context = video_context(host);
    auto testing = is_native_playable(context.db.get(), std::move(args.path));
    // The task yields a plain answer rather than an ErrorOr, so there is no failure to pass on.
    co_return Json(co_await std::move(testing));
}

tessil::Task<ErrorOr<Json>> ensure_playable_mp4(CommandHost& host, PathArgs args) {
    VideoContext context = video_context(host);
    // The qualified name selects the function in pairwick that does the work, not this command of
    // the same name.
    auto ensuring = pairwick::ensure_playable_mp4(context.db.get(), mp4_cache_dir(context.data_dir),
                                                  std::move(args.path));
    auto copy = co_await std::move(ensuring);
    co_return copy ? Json(*copy) : Json(nullptr);
}

tessil::Task<ErrorOr<Json>> get_video_duration(std::shared_ptr<AppState> state, PathArgs args) {
    // A catalogued positive duration answers without starting ffmpeg; a failed lookup is
    // treated as no row.
    auto looking = tessil::run_blocking([db = state->db, path = args.path]() {
        std::optional<double> duration;
        // Every return gives the same optional type, as the lambda's deduced return type requires;
        // an empty one sends the command on to the probe.
        if (!db)
            return duration;
        auto cached = lookup_cached_video_info(*db, path);
        if (!cached.is_error() && cached.value() && cached.value()->duration > 0)
            duration = cached.value()->duration;
        return duration;
    });
    auto cached = co_await std::move(looking);
    // The first test covers a failure of the blocking job itself, which also falls through to
    // ffmpeg.
    if (!cached.is_error() && cached.value())
        co_return Json(*cached.value());
    auto probing = probe_video_with_ffmpeg(std::move(args.path));
    auto probed = co_await std::move(probing);
    if (probed.is_error())
        co_return probed.release_error();
    // A probe can succeed without a usable duration; zero or less becomes an error, so the page
    // never receives 0 as a length.
    if (probed.value().duration > 0)
        co_return Json(probed.value().duration);
    co_return Error(kUnknownVideoDuration);
}

tessil::Task<ErrorOr<Json>> get_video_resolution(CommandHost&, PathArgs args) {
    auto probing = probe_video_with_ffmpeg(std::move(args.path));
    auto probed = co_await std::move(probing);
    if (probed.is_error())
        co_return probed.release_error();
    co_return Json(probed.value().resolution);
}

tessil::Task<ErrorOr<Json>> start_composite_stream(CommandHost& host, CompositeStreamArgs args) {
    CompositeContext context;
    if (auto state = host.app_state()) {
        context.db = state->db;
        context.cache_root = state->data_dir / "nx_composite_cache";
        context.base_url = state->hls_base_url;
    } else {
        // Without a state the temporary folder stands in for the data folder.
        auto temp = pairwick::temp_dir();
        // Without a state the catalogue and base URL keep their defaults, but a cache folder is
        // required, so this failure ends the command.
        if (temp.is_error())
            co_return temp.release_error();
        context.cache_root = temp.value() / "nx_composite_cache";
    }
    // Holds the host's sink by reference, so the sink must outlive every use of this callback. A
    // failed send is ignored and does not reach the stream.
    context.emit = [&events = host.events()](std::string_view event, const Json& payload) {
        (void)events.emit(event, payload);
    };
    auto running = run_composite_stream(std::move(context), composite_request(std::move(args)));
    co_return co_await std::move(running);
}

tessil::Task<ErrorOr<Json>> stop_composite_stream(CommandHost& host, CompositeStreamArgs args) {
    auto state = host.app_state();
    auto stopping = stop_composite(state ? state->db : nullptr, composite_request(std::move(args)));
    // The result is dropped, but the reply still waits until the stop has finished.
    co_await std::move(stopping);
    co_return Json(nullptr);
}

ErrorOr<Json> composite_layout(CompositeLayoutArgs args) {
    // Computed directly on the calling thread, with an absent `ars` passed as an empty list.
    return serialize_composite_layout(compute_layout_for_paths(
        args.paths, args.cell_width, args.cols, args.ars.value_or(std::vector<double>{})));
}

} // namespace commands

} // namespace pairwick
