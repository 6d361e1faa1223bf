/*
 * Makes a JPEG still for a video and keeps it in a cache folder. A request looks in the cache
 * first, then takes a hold on the video's cache key, looks again, and only then waits for a permit
 * and runs ffmpeg. The frame goes to a part file, which is renamed to the final name once ffmpeg
 * has ended well. The hold comes before the permit, so requests that wait for the same video take
 * up no slot.
 */
#include "video/posters.h"

#include <fmt/format.h>

#include "files/path_text.h"
#include "video/cache_entry.h"
#include "video/ffmpeg_runner.h"
#include "video/in_flight_keys.h"
#include "video/sample_frames.h"
#include "video/transcode_slots.h"

namespace pairwick {

namespace fs = std::filesystem;
using tessil::Error;
using tessil::ErrorOr;

namespace {

constexpr std::chrono::milliseconds kPosterPoll{100};

// Posters whose grab runs: a second request for the same video waits for the first one's file.
InFlightKeys& posters_in_flight() {
    // Allocated and never deleted, so no destructor runs at process exit while a task may still
    // hold a guard.
    static auto* keys = new InFlightKeys(kPosterPoll);
    return *keys;
}

ErrorOr<std::string> poster_answer(const fs::path& poster) {
    if (!is_valid_utf8(poster.string()))
        return Error("bad poster path");
    return poster.string();
}

// One frame at `seconds` into `part`.
tessil::Task<ErrorOr<FfmpegOutput>> grab_poster(std::string video, std::string part,
                                                double seconds) {
    // Without a filter the frame keeps the video's own size and the output format is forced to
    // "image2".
    FfmpegRun run{build_frame_grab_args(video, part, seek_text(seconds), std::nullopt),
                  kFrameGrabTimeout};
    auto running = run_ffmpeg_sidecar(std::move(run));
    co_return co_await std::move(running);
}

} // namespace

tessil::AsyncSemaphore& poster_slots() {
    static auto* slots = new tessil::AsyncSemaphore(kPosterSlots);
    return *slots;
}

fs::path poster_file_path(const fs::path& data_dir, std::string_view video) {
    return data_dir / kPosterCacheFolder / fmt::format("nx_poster_{}.jpg", path_cache_key(video));
}

tessil::Task<ErrorOr<std::string>> make_video_poster(fs::path data_dir, std::string video) {
    // Answered as ffmpeg's failure to open the file would be.
    if (auto refused = check_regular_file_path(video); refused.is_error())
        co_return Error::formatted("FFmpeg frame extraction failed: {}: {}", video,
                                   refused.error().text());
    const fs::path poster = poster_file_path(data_dir, video);
    std::error_code ignored;
    fs::create_directories(poster.parent_path(), ignored);
    if (cache_entry_is_current(poster, video))
        co_return poster_answer(poster);

    auto holding = posters_in_flight().hold(path_cache_key(video));
    InFlightKeys::Guard held = co_await std::move(holding);
    // A request that waited for the hold finds here the poster that the first one has just
    // renamed, and starts no grab of its own.
    if (cache_entry_is_current(poster, video))
        co_return poster_answer(poster);

    const fs::path part =
        poster.parent_path() / fmt::format("nx_poster_{}.part.jpg", path_cache_key(video));
    if (!is_valid_utf8(video))
        co_return Error("Invalid video path");
    if (!is_valid_utf8(part.string()))
        co_return Error("Invalid output path");
    // An old part file of a killed grab must not pass for this one's frame.
    fs::remove(part, ignored);

    auto acquiring = acquire_permit(poster_slots());
    auto acquired = co_await std::move(acquiring);
    if (acquired.is_error())
        co_return acquired.release_error();
    tessil::SemaphorePermit permit = acquired.release_value();
    auto first = grab_poster(video, part.string(), kPosterSeconds);
    auto grabbed = co_await std::move(first);
    // ffmpeg seeks past the end of a clip shorter than 1 s, writes nothing and exits 0.
    if (!grabbed.is_error() && grabbed.value().success && !fs::is_regular_file(part, ignored)) {
        // A clip of 0.4 s gets here: the grab at "1.000" left no part file, so the frame at
        // "0.000" is taken. The new result replaces the old one, and the checks below judge the
        // last run.
        auto again = grab_poster(video, part.string(), 0);
        grabbed = co_await std::move(again);
    }
    // Other videos may grab from here on; the key's hold lasts until the return and so covers the
    // rename.
    permit.release();
    if (grabbed.is_error())
        co_return grabbed.release_error();
    const FfmpegOutput& ran = grabbed.value();

    if (ran.timed_out)
        co_return Error::formatted("FFmpeg frame extraction timed out: {}", video);
    if (!ran.success || !fs::is_regular_file(part, ignored))
        co_return Error::formatted("FFmpeg frame extraction failed: {}", ran.error_stream);
    // Both names lie in one folder, so the rename replaces an outdated poster in one step and a
    // reader never sees half a picture.
    fs::rename(part, poster, ignored);
    co_return poster_answer(poster);
}

} // namespace pairwick
