/*
 * Makes files playable by repackaging their streams into a cached MP4, without re-encoding.
 * ensure_playable_mp4 decides whether a copy is needed and can help, then hands over to
 * remux_to_cached_mp4, which reuses a current copy or runs ffmpeg. Copy, part file and in-flight
 * key all derive from the source path's cache key, so holding that key keeps two jobs in this
 * process from writing the same part file.
 */
#include "video/playable_mp4.h"

#include <fmt/format.h>

#include "files/path_text.h"
#include "platform/app_folders.h"
#include "video/cache_entry.h"
#include "video/ffmpeg_runner.h"
#include "video/in_flight_keys.h"
#include "video/native_playability.h"
#include "video/video_probe.h"

namespace pairwick {

namespace fs = std::filesystem;

namespace {

// `RemuxInFlight`: made on first use, never destroyed (a remux may end at exit).
InFlightKeys& remux_in_flight() {
    static auto* keys = new InFlightKeys(kRemuxPoll);
    return *keys;
}

std::vector<std::string> remux_args(const std::string& input, const std::string& part,
                                    bool with_audio) {
    // The "?" makes the audio stream optional, so a silent video already passes the first attempt.
    // "+faststart" moves the movie box to the front once the streams are written.
    std::vector<std::string> args{"-y", "-i", input, "-map", "0:v:0"};
    if (with_audio)
        args.insert(args.end(), {"-map", "0:a:0?"});
    args.insert(args.end(), {"-c", "copy", "-movflags", "+faststart", ffmpeg_file_argument(part)});
    return args;
}

std::optional<std::string> current_copy(const fs::path& copy, const std::string& source) {
    if (!cache_entry_is_current(copy, source))
        return std::nullopt;
    return lossy_utf8(copy.string());
}

// The catalogue's codec, else the probe's; "" when neither gives one.
tessil::Task<std::string> known_codec(CatalogueDb* db, std::string path) {
    if (db) {
        auto looking =
            tessil::run_blocking([db, path] { return lookup_cached_video_info(*db, path); });
        auto looked = co_await std::move(looking);
        if (!looked.is_error() && looked.value() && !looked.value()->codec.empty())
            co_return looked.value()->codec;
    }
    auto probing = probe_video_with_ffmpeg(path);
    auto probed = co_await std::move(probing);
    co_return probed.is_error() ? std::string() : probed.value().codec;
}

} // namespace

fs::path mp4_cache_dir(const std::optional<fs::path>& data_dir) {
    if (data_dir)
        return *data_dir / kMp4CacheFolder;
    auto temp = temp_dir();
    return temp.is_error() ? fs::temp_directory_path() : temp.release_value();
}

tessil::Task<std::optional<std::string>> remux_to_cached_mp4(fs::path cache_dir, std::string path) {
    const std::string key = path_cache_key(path);
    std::error_code ignored;
    fs::create_directories(cache_dir, ignored);
    const fs::path copy = cache_dir / fmt::format("{}.mp4", key);
    // Checked before taking the key, so a finished copy is answered without waiting for anyone.
    if (auto done = current_copy(copy, path))
        co_return done;

    // The guard lives until the coroutine ends, covering both attempts, the rename and each early
    // return.
    auto holding = remux_in_flight().hold(key);
    InFlightKeys::Guard held = co_await std::move(holding);
    // Checked again because the previous holder may have made the copy during the wait.
    if (auto done = current_copy(copy, path))
        co_return done;

    const fs::path part = cache_dir / fmt::format("{}.part.mp4", key);
    if (!is_valid_utf8(part.string()))
        co_return std::nullopt;
    auto input = ffmpeg_input_argument(path);
    if (input.is_error())
        co_return std::nullopt;
    // Only a run that finished without success leads to the second attempt, as when MP4 cannot
    // hold the audio codec. An error from the runner itself ends the job at once.
    for (bool with_audio : {true, false}) {
        FfmpegRun run{remux_args(input.value(), part.string(), with_audio), kRemuxTimeout};
        auto running = run_ffmpeg_sidecar(std::move(run));
        auto ran = co_await std::move(running);
        if (ran.is_error())
            co_return std::nullopt;
        if (!ran.value().success)
            continue;
        // The part file is what this run wrote: any older one was overwritten ("-y").
        if (fs::is_regular_file(part, ignored))
            fs::rename(part, copy, ignored);
        // Rename errors are ignored because the answer rests on what is now on disk: without a
        // current copy it is none.
        co_return current_copy(copy, path);
    }
    co_return std::nullopt;
}

tessil::Task<std::optional<std::string>> ensure_playable_mp4(CatalogueDb* db, fs::path cache_dir,
                                                             std::string path) {
    auto testing = is_native_playable(db, path);
    const bool native = co_await std::move(testing);
    if (native) {
        // Only an ISO base media file has boxes to put in order.
        auto walking = tessil::run_blocking([path] {
            // True means no copy is needed. The name test comes first as it reads nothing, and the
            // transport-stream test precedes the box walk because such a file has no boxes,
            // whatever its name.
            return !has_mp4_extension(path) || looks_like_mpeg_ts(path) || moov_precedes_mdat(path);
        });
        auto walked = co_await std::move(walking);
        if (walked.is_error() || walked.value())
            co_return std::nullopt;
    } else {
        auto finding = known_codec(db, path);
        const std::string codec = co_await std::move(finding);
        // An h264 stream in a .wmv file goes on to be copied, while a wmv3 stream ends here: new
        // packaging would not make it play.
        if (!is_mp4_copyable_codec(codec))
            co_return std::nullopt;
    }
    auto remuxing = remux_to_cached_mp4(std::move(cache_dir), std::move(path));
    co_return co_await std::move(remuxing);
}

} // namespace pairwick
