/*
 * Answers a request for a video with the URL of an HLS playlist. start_hls joins a live encoder,
 * reuses a finished stream folder or launches ffmpeg, in that order. Before launching it claims
 * the stream key and looks for a live encoder again. A launched child goes into the child registry
 * with its transcode permit, where later starts find it and stop_hls_streams demotes or kills it.
 * A side file in each stream folder holds the expected duration and a completeness mark, which
 * decide whether the folder can be reused.
 */
#include "video/hls_stream.h"

#include <signal.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "files/path_text.h"
#include "tessil/log.h"
#include "video/cache_entry.h"
#include "video/child_process_registry.h"
#include "video/ffmpeg_runner.h"
#include "video/in_flight_keys.h"
#include "video/playlist_probe.h"
#include "video/sidecar.h"
#include "video/transcode_slots.h"
#include "video/video_probe.h"
#include "video/watched_encoder.h"

namespace pairwick {

namespace fs = std::filesystem;
using tessil::Error;
using tessil::ErrorOr;
using tessil::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBackgroundNice = 10;

// `HlsStartingKeys`: the stream keys whose start has claimed them.
InFlightKeys& hls_starting_keys() {
    // Never destroyed, so a start still running at process exit finds it valid.
    static auto* keys = new InFlightKeys(kHlsPoll);
    return *keys;
}

bool encoder_is_live(const std::string& key) {
    // The entry pointer is good only under this lock, which ends with the function. The answer may
    // be out of date when the caller acts on it, which is why start_hls asks again after claiming
    // the key.
    auto registry = child_registry_lock();
    RunningChild* entry = child_registry_get(registry, key);
    return entry && child_is_alive(entry->child.get());
}

int64_t elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Joins a running encode: waits for its first segment, answering after the limit regardless.
tessil::Task<void> wait_for_joined_segment(fs::path playlist, std::string key) {
    PlaylistWatch watch(playlist);
    const auto started = Clock::now();
    for (;;) {
        auto probing = playlist_has_segment(playlist);
        if (co_await std::move(probing))
            co_return;
        // Giving up is no error here: the encoder belongs to another start and is left running.
        if (elapsed_ms(started) > kHlsFirstSegmentLimit.count()) {
            tessil::log_error_line(fmt::format(
                "[video] HLS {}: the running encode listed no segment in {} ms; answering its URL "
                "all the same",
                key, kHlsFirstSegmentLimit.count()));
            co_return;
        }
        auto pausing = watch.pause(kHlsPoll);
        co_await std::move(pausing);
    }
}

void write_stream_meta(const fs::path& meta, double duration, bool complete) {
    // Truncating replaces the old text whole, and the new modification time is what
    // cache_entry_is_current later compares with the source.
    std::ofstream out(meta, std::ios::binary | std::ios::trunc);
    out << stream_meta_text(duration, complete);
}

// Errors are ignored: the encode that follows fails on its own when the folder is unusable.
void prepare_stream_dir(const fs::path& dir) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    fs::create_directories(dir, ignored);
}

// The expected duration: the catalogue's when it knows one, else the probe's. The probe runs
// beside the start, so that the encoder need not wait for it; a failed probe leaves the value
// as it was.
class ExpectedDuration {
  public:
    ExpectedDuration(double known, const std::string& path) : m_value(known) {
        // Zero or less means the duration is not known; only then is a probe paid for.
        if (m_value <= 0)
            m_probe.emplace(tessil::spawn(probe_video_with_ffmpeg(path)));
    }

    tessil::Task<double> value() {
        // The handle is joined once and cleared, so a later call returns the stored value at once.
        // start_hls relies on this when it asks during the cache check and again after launching.
        if (m_probe) {
            auto joining = m_probe->join();
            auto joined = co_await std::move(joining);
            m_probe.reset();
            if (!joined.is_error() && !joined.value().is_error())
                m_value = joined.value().value().duration;
        }
        co_return m_value;
    }

  private:
    double m_value;
    std::optional<tessil::JoinHandle<ErrorOr<VideoInfo>>> m_probe;
};

ErrorOr<std::shared_ptr<SidecarChild>> start_hls_encoder(std::vector<std::string> args) {
    return spawn_watched_encoder(TRY(sidecar_path("ffmpeg")), std::move(args));
}

// Joins a running encode: its first segment, then the duration its answer carries.
tessil::Task<double> join_running_encode(fs::path playlist, std::string key,
                                         ExpectedDuration& duration) {
    // The duration object lives in the frame of start_hls and is taken by reference, so this task
    // has to be awaited there and not spawned on its own.
    auto joining = wait_for_joined_segment(std::move(playlist), std::move(key));
    co_await std::move(joining);
    auto knowing = duration.value();
    co_return co_await std::move(knowing);
}

// What one launch needs. It owns the permit until registration, so a launch that fails earlier
// gives the slot back when the attempt is destroyed.
struct EncodeAttempt {
    tessil::SemaphorePermit permit;
    std::string input;
    std::string playlist_text;
    fs::path playlist;
    std::string key;
    int32_t width{0};
};

// Starts the encoder and registers it under its key with the permit.
ErrorOr<std::shared_ptr<SidecarChild>> launch_hls_encoder(EncodeAttempt attempt) {
    std::shared_ptr<SidecarChild> child = TRY(
        start_hls_encoder(hls_encoder_args(attempt.input, attempt.playlist_text, attempt.width)));
    // Declared outside the lock scope, so a replaced entry is dropped, and its child perhaps
    // reaped, after unlocking.
    std::optional<RunningChild> replaced;
    {
        auto registry = child_registry_lock();
        replaced = child_registry_insert(registry, attempt.key,
                                         RunningChild(child, std::move(attempt.permit)));
    }
    // This takes the registry lock itself, so it has to stay outside the scope above.
    return_permit_if_ended(child.get());
    return child;
}

// Waits for the launched encoder's first segment; without one it is killed and unregistered.
Error hls_not_started_error() {
    // start_hls also gives this answer for a path it refuses, so the caller sees one error for
    // both cases.
    return Error::formatted(
        "HLS не стартовал за {} мс (кодек {}) — ffmpeg упал или слишком медленный",
        kHlsFirstSegmentLimit.count(), kHlsEncoder);
}

tessil::Task<ErrorOr<void>> wait_for_first_segment(std::shared_ptr<SidecarChild> child,
                                                   PlaylistWatch& watch, fs::path playlist,
                                                   std::string key) {
    // The clock starts after the slot wait and the duration probe, so neither uses up the time
    // allowed for the first segment.
    const auto since = Clock::now();
    for (;;) {
        auto probing = playlist_has_segment(playlist);
        if (co_await std::move(probing))
            co_return ErrorOr<void>{};
        // An encoder that has ended lists nothing more: the final check below decides at once.
        if (elapsed_ms(since) > kHlsFirstSegmentLimit.count() || !child_is_alive(child.get()))
            break;
        auto pausing = watch.pause(kHlsPoll);
        co_await std::move(pausing);
    }
    // The encoder may list its segment and exit between the probe in the loop and the liveness
    // check, as a very short video can. Without this last look such a stream would be reported as
    // failed.
    auto last_probe = playlist_has_segment(playlist);
    if (co_await std::move(last_probe))
        co_return ErrorOr<void>{};
    // start_hls still holds the claim on the key, so no other start can have put its own encoder
    // there meanwhile.
    child_registry_remove_and_kill(key);
    co_return hls_not_started_error();
}

std::optional<double> parse_decimal(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    // strtod would skip leading blanks; the whole text must be the number.
    if (std::isspace(static_cast<unsigned char>(text.front())))
        return std::nullopt;
    // strtod needs a terminated string, which a view does not promise. "12.5" is read to its end
    // and gives 12.5; "12.5s" stops before the "s" and gives none.
    std::string owned(text);
    char* end = nullptr;
    double value = std::strtod(owned.c_str(), &end);
    if (end != owned.c_str() + owned.size())
        return std::nullopt;
    return value;
}

} // namespace

Json HlsStart::to_json() const {
    Json reply = Json::object();
    reply["url"] = url;
    // JSON has no form for infinity or NaN, so these are sent as null.
    reply["duration"] = std::isfinite(duration) ? Json(duration) : Json(nullptr);
    reply["width"] = width;
    return reply;
}

int32_t effective_hls_width(int32_t requested) {
    // Zero stands for the source's own size, so requests for -5 and 0 share one key, folder and
    // encoder.
    return requested < 0 ? 0 : requested;
}

std::string hls_stream_key(std::string_view path, int32_t width) {
    // "/v/a.mp4" at width 480 gives "/v/a.mp4|480". stop_hls_streams finds all widths of a path by
    // the part up to and including the bar, so both must change together.
    return fmt::format("{}|{}", path, width);
}

std::string hls_stream_dir_name(std::string_view path, int32_t width) {
    // The hash turns a path with slashes into a single folder name that also fits the URL; for
    // width 480 it ends in "_480".
    return fmt::format("{}_{}", path_cache_key(path), width);
}

std::string hls_scale_filter(int32_t width) {
    // Both sides are rounded down to even numbers, as yuv420p needs: 1921x1081 becomes 1920x1080.
    if (width == 0)
        return "scale=trunc(iw/2)*2:trunc(ih/2)*2";
    // -2 lets ffmpeg derive an even height from the aspect ratio: 1920x1080 at width 480 becomes
    // 480x270.
    return fmt::format("scale={}:-2", width);
}

std::vector<std::string> hls_encoder_args(const std::string& input, const std::string& playlist,
                                          int32_t width) {
    std::vector<std::string> args;
    // ffmpeg applies options to the file that follows them, so this thread count governs decoding
    // and the later "-threads 3" encoding.
    push_hwaccel_args(args);
    // "-autorotate" alone would take the next argument as its value (section 5 of the notes).
    for (const char* arg : {"-autorotate", "1", "-i"})
        args.push_back(arg);
    args.push_back(input);
    // The question mark makes audio optional; without it a silent video would fail to map.
    for (const char* arg :
         {"-map", "0:v:0", "-map", "0:a?", "-c:v", kHlsEncoder, "-pix_fmt", "yuv420p", "-vf"})
        args.push_back(arg);
    args.push_back(hls_scale_filter(width));
    // Segments can be cut only at key frames. The expression forces one at about each second,
    // whatever the frame rate, so the two-second segments find a place to end. List size 0 keeps
    // all segments in the playlist, so the viewer can seek back to the start.
    for (const char* arg : {"-g",
                            "60",
                            "-keyint_min",
                            "60",
                            "-force_key_frames",
                            "expr:gte(t,n_forced)",
                            "-muxdelay",
                            "0",
                            "-muxpreload",
                            "0",
                            "-c:a",
                            "aac",
                            "-b:a",
                            "128k",
                            "-f",
                            "hls",
                            "-hls_time",
                            "2",
                            "-hls_list_size",
                            "0",
                            "-hls_playlist_type",
                            "event",
                            "-hls_flags",
                            "independent_segments",
                            "-preset",
                            "veryfast",
                            "-threads",
                            "3",
                            "-y"})
        args.push_back(arg);
    args.push_back(playlist);
    return args;
}

std::string stream_meta_text(double duration, bool complete) {
    // 12.5 is written as "dur=12.500". An unknown duration of 0 becomes "dur=0.000", which
    // read_stream_meta rejects.
    std::string text = fmt::format("dur={:.3f}\n", duration);
    if (complete)
        text += "complete=1\n";
    return text;
}

std::optional<bool> read_stream_meta(const fs::path& meta) {
    std::ifstream in(meta, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    const std::string text = buffer.str();
    if (!is_valid_utf8(text))
        return std::nullopt;
    double duration = 0;
    bool complete = false;
    size_t start = 0;
    // The last line needs no newline. For "dur=5.000\n" the loop also sees one empty line after
    // the newline, which matches nothing, and then ends.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (end < text.size() && line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.starts_with("dur="))
            duration = parse_decimal(line.substr(4)).value_or(0);
        else if (line == "complete=1")
            complete = true;
        start = end + 1;
    }
    // Written this way round so that NaN is refused along with zero, negative and unreadable
    // durations, even when the text says "complete=1".
    if (!(duration > 0))
        return std::nullopt;
    return complete;
}

tessil::Task<ErrorOr<HlsStart>> start_hls(HlsContext context, std::string path,
                                          int32_t requested_width) {
    // Page text reaches ffmpeg only as an absolute regular file ("file:" + path); of any other
    // no encoder starts, and the answer is the one for a file ffmpeg cannot read.
    if (check_regular_file_path(path).is_error())
        co_return hls_not_started_error();
    const int32_t width = effective_hls_width(requested_width);
    const std::string dir_name = hls_stream_dir_name(path, width);
    const fs::path dir = context.stream_root / dir_name;
    const fs::path playlist = dir / kHlsPlaylistName;
    const fs::path meta = dir / kHlsMetaName;
    const std::string key = hls_stream_key(path, width);

    double known = 0;
    if (context.db) {
        // The catalogue query blocks, so it runs on the blocking pool and not on a runtime worker.
        auto looking = tessil::run_blocking(
            [db = context.db, path] { return lookup_cached_video_info(*db, path); });
        auto looked = co_await std::move(looking);
        if (!looked.is_error() && looked.value())
            known = looked.value()->duration;
    }
    ExpectedDuration duration(known, path);
    const std::string url =
        fmt::format("{}/hls/{}/{}", context.base_url, dir_name, kHlsPlaylistName);
    auto answer = [&](double seconds) { return HlsStart{url, seconds, width}; };

    // This comes before the folder is judged, because the playlist of a live encoder may still be
    // growing. Going on to the launch would kill that encoder.
    if (encoder_is_live(key)) {
        auto joining = join_running_encode(playlist, key, duration);
        const double expected = co_await std::move(joining);
        co_return answer(expected);
    }
    std::error_code ignored;
    // A source changed since the side file was written gets a stream of what it is now.
    if (fs::exists(fs::symlink_status(playlist, ignored)) && !encoder_is_live(key) &&
        cache_entry_is_current(meta, path)) {
        auto knowing = duration.value();
        const double expected = co_await std::move(knowing);
        auto mark = read_stream_meta(meta);
        if (mark && *mark)
            co_return answer(expected);
        // An unmarked stream counts as complete when its playlist falls at most one second short:
        // for 120 s expected, 119.2 s passes and is marked for next time, while 118.5 s is encoded
        // anew. An unknown duration proves nothing.
        if (expected > 0 && playlist_duration(playlist) >= expected - 1) {
            write_stream_meta(meta, expected, true);
            co_return answer(expected);
        }
    }

    // The claim is held until this function ends, so two starts of one key cannot both clear the
    // folder and launch.
    auto claiming = hls_starting_keys().hold(key);
    InFlightKeys::Guard claimed = co_await std::move(claiming);

    // Another start may have launched this stream while this one waited for the claim.
    if (encoder_is_live(key)) {
        auto joining = join_running_encode(playlist, key, duration);
        const double expected = co_await std::move(joining);
        co_return answer(expected);
    }
    // An ended encoder may still have its entry. It goes before the folder is emptied, so that
    // nothing registered under this key writes into the new folder.
    child_registry_remove_and_kill(key);
    prepare_stream_dir(dir);
    if (context.keep_within_limits) {
        // Pruning finishes before a slot is requested, so a slow one does not keep a transcode
        // slot idle. Its result is ignored.
        auto pruning = tessil::run_blocking(context.keep_within_limits);
        (void)co_await std::move(pruning);
    }
    const std::string input = ffmpeg_file_argument(lossy_utf8(path));
    const std::string playlist_text = lossy_utf8(playlist.string());

    auto waiting = tessil::with_timeout(kHlsSlotWait, acquire_permit(transcode_slots()));
    auto waited = co_await std::move(waiting);
    // The outer error is the time limit running out, the inner one a closed semaphore.
    if (waited.is_error())
        co_return Error(kHlsBusy);
    if (waited.value().is_error())
        co_return Error::formatted("HLS semaphore closed: {}", waited.value().error().text());

    // Watched from before the launch, so that no write of the encoder goes unseen.
    PlaylistWatch watch(playlist);
    auto launched = launch_hls_encoder(
        EncodeAttempt{waited.value().release_value(), input, playlist_text, playlist, key, width});
    if (launched.is_error())
        co_return launched.release_error();
    // The side file is written once the duration is known, while the encoder starts up.
    auto knowing = duration.value();
    const double expected = co_await std::move(knowing);
    // This has to follow prepare_stream_dir, which would delete it. Marked incomplete, it makes a
    // later start measure the playlist before reusing the stream.
    write_stream_meta(meta, expected, false);
    auto attempting = wait_for_first_segment(launched.release_value(), watch, playlist, key);
    auto attempted = co_await std::move(attempting);
    if (attempted.is_error())
        co_return attempted.release_error();

    const HlsStart started = answer(expected);
    // Only a fresh launch gets here; joined and reused streams have returned above without this
    // event.
    if (context.emit_ready) {
        Json ready = Json::object();
        ready["path"] = path;
        ready["url"] = started.url;
        ready["duration"] = std::isfinite(expected) ? Json(expected) : Json(nullptr);
        context.emit_ready(ready);
    }
    co_return started;
}

void stop_hls_streams(std::string_view path) {
    const std::string prefix = fmt::format("{}|", path);
    // Declared outside the lock scope, so the killed children are released, and perhaps reaped,
    // after unlocking.
    std::vector<RunningChild> killed;
    {
        auto registry = child_registry_lock();
        for (auto& [key, entry] : *registry) {
            if (!key.starts_with(prefix))
                continue;
            if (entry.child) {
                (void)entry.child->kill(SIGCONT);
                (void)entry.child->set_nice(kBackgroundNice);
            }
            // The encoder runs on at low priority without its slot, which frees the slot for
            // another video.
            entry.permit.reset();
        }
        for (auto it = registry->begin(); it != registry->end();) {
            // Other paths' encoders without a permit end here, so stopped ones do not pile up.
            // Stopping A leaves A running without a permit; stopping B later kills A and leaves B
            // running. Mosaic encoders are spared even without a permit.
            if (!it->second.permit && !it->first.starts_with(prefix) && !is_mosaic_key(it->first)) {
                if (it->second.child)
                    (void)it->second.child->kill(SIGKILL);
                killed.push_back(std::move(it->second));
                it = registry->erase(it);
            } else {
                ++it;
            }
        }
    }
}

} // namespace pairwick
