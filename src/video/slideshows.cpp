/*
 * Builds the stills and the MP3 sound that stand for a video. build_slideshow takes duration and
 * resolution from the database or else a probe, derives the frame count from the duration and the
 * file names from a key of the path, then runs the frame stage and, after it, the sound. The frame
 * stage reuses a complete cached set, else tries a single ffmpeg pass, else one grab per frame.
 * Output is written under part names and renamed when ffmpeg has succeeded, so concurrent requests
 * for one video meet only at the final names.
 */
#include "video/slideshows.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "files/path_text.h"
#include "platform/app_folders.h"
#include "tessil/log.h"
#include "tessil/random.h"
#include "video/cache_entry.h"
#include "video/ffmpeg_runner.h"
#include "video/posters.h"
#include "video/sample_frames.h"
#include "video/transcode_slots.h"
#include "video/video_probe.h"

namespace pairwick {

namespace fs = std::filesystem;
using tessil::Error;
using tessil::ErrorOr;

namespace {

// Both a limit and a fallback: durations up to this value, and NaN, fail the "greater than" tests
// below, so nothing is divided by a zero duration.
constexpr double kShortestStep = 0.1;
constexpr size_t kLoggedErrorChars = 300;
constexpr char kNoSlideshowFrames[] = "Failed to extract any slideshow frames";

// Numbers start at 1 and are padded to four digits, matching the "%04d" that the single pass gives
// ffmpeg. The padding also makes byte order equal frame order: number 7 gives "0007.jpg", which
// sorts before "0010.jpg".
std::string frame_name(std::string_view prefix, size_t number) {
    return fmt::format("{}{:04}.jpg", prefix, number);
}

// Best effort: a file that is already gone or cannot be removed does not stop the others from
// being tried.
void remove_files(const std::vector<std::string>& paths) {
    std::error_code ignored;
    for (const std::string& path : paths)
        fs::remove(path, ignored);
}

// The files `prefix` + "*.jpg" (non-UTF-8 bytes replaced), sorted by byte order.
ErrorOr<std::vector<std::string>> frames_with_prefix(const std::string& prefix) {
    const fs::path pattern(prefix);
    const std::string name_prefix = pattern.filename().string();
    std::error_code error;
    fs::directory_iterator entries(pattern.parent_path(), error);
    if (error)
        return Error(error.message());
    std::vector<std::string> frames;
    // A read error midway ends the loop, and the names gathered so far are returned.
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error)
            break;
        const std::string name = entries->path().filename().string();
        if (name.size() >= 4 && name.starts_with(name_prefix) && name.ends_with(".jpg"))
            frames.push_back(lossy_utf8(entries->path().string()));
    }
    // Directory order is unspecified; sorting restores the order of the frames in the video.
    std::sort(frames.begin(), frames.end());
    return frames;
}

// The frames of one pass, renamed from the part prefix to the final prefix.
std::vector<std::string> rename_frames(const std::vector<std::string>& parts,
                                       const std::string& part_prefix, const std::string& prefix) {
    std::vector<std::string> frames;
    std::error_code error;
    for (const std::string& part : parts) {
        // Only the part prefix is swapped: "nx_slideshow_K.ID_0003.jpg" keeps "0003.jpg" and
        // becomes "nx_slideshow_K_0003.jpg". The offset fits because build_slideshow refuses a
        // prefix that is not UTF-8, so the lossy conversion of the listing leaves its length
        // unchanged.
        std::string frame = prefix + part.substr(part_prefix.size());
        fs::rename(part, frame, error);
        // A frame that could not be renamed is left out and the rest still count; the caller
        // treats an empty list as a failed pass.
        if (!error)
            frames.push_back(std::move(frame));
    }
    return frames;
}

// The defaults are also what a failed probe yields: a duration of 0 leads to the minimum frame
// count and no sound track.
struct VideoFacts {
    double duration{0};
    std::string resolution{kUnknownText};
};

// Never fails: a lookup error counts as a missing row and leads to the probe, and a failed probe
// gives the defaults, so frames are still attempted.
tessil::Task<VideoFacts> slideshow_facts(CatalogueDb* db, std::string path) {
    if (db) {
        // The job holds a copy of the path but only a pointer to the database, which must stay
        // alive until the lookup has ended.
        auto looking =
            tessil::run_blocking([db, path] { return lookup_cached_video_info(*db, path); });
        auto looked = co_await std::move(looking);
        if (!looked.is_error() && looked.value())
            co_return VideoFacts{looked.value()->duration, looked.value()->resolution};
    }
    auto probing = probe_video_with_ffmpeg(path);
    auto probed = co_await std::move(probing);
    if (probed.is_error())
        co_return VideoFacts{};
    co_return VideoFacts{probed.value().duration, probed.value().resolution};
}

// The frames of one fps pass, or none when the per-frame grabs should take over; an error when
// the frame stage has failed.
tessil::Task<ErrorOr<std::optional<std::vector<std::string>>>>
single_pass(const std::string& path, const VideoFacts& facts, size_t count,
            const std::string& prefix, const std::string& part_prefix) {
    using Frames = std::optional<std::vector<std::string>>;
    // The frame limit caps the output at `count`, since the rounded fps value may let the filter
    // emit a frame more than planned.
    FfmpegRun run{{"-autorotate", "1", "-i", ffmpeg_file_argument(path), "-vf",
                   slideshow_filter(facts.duration, count), "-frames:v", std::to_string(count),
                   "-q:v", "3", "-y", ffmpeg_file_argument(part_prefix + "%04d.jpg")},
                  kSlideshowPassTimeout};
    auto running = run_ffmpeg_sidecar(std::move(run));
    auto ran = co_await std::move(running);
    // A runner error goes up as an error and so skips the per-frame grabs; an unsuccessful or
    // timed-out run returns none further down, which starts them.
    if (ran.is_error())
        co_return ran.release_error();
    // Listed before the result is examined because both outcomes need the parts: a failed pass
    // deletes them, a good one renames them.
    auto parts = frames_with_prefix(part_prefix);
    const FfmpegOutput& output = ran.value();
    if (!output.success) {
        // A failed or killed pass may have written some frames: they are never shown.
        if (!parts.is_error())
            remove_files(parts.value());
        if (output.timed_out) {
            tessil::log_error_line(
                fmt::format("[video] slideshow fps-pass timed out for {} → per-frame", path));
        } else {
            tessil::log_error_line(fmt::format(
                "[video] slideshow fps-pass failed for {} (code=None), falling back to "
                "per-frame. stderr: {}",
                path,
                lossy_utf8(std::string_view(output.error_stream).substr(0, kLoggedErrorChars))));
        }
        co_return Frames();
    }
    if (parts.is_error())
        co_return parts.release_error();
    std::vector<std::string> frames = rename_frames(parts.value(), part_prefix, prefix);
    if (frames.empty()) {
        tessil::log_error_line(fmt::format(
            "[video] slideshow fps-pass produced 0 files for {}, falling back to per-frame", path));
        co_return Frames();
    }
    co_return Frames(std::move(frames));
}

// Part names replace the closing "_" of `prefix` with a dot, a random id and "_", so `prefix` must
// not be empty. They therefore never begin with the final prefix.
tessil::Task<ErrorOr<std::vector<std::string>>> frame_stage(const std::string& path,
                                                            const VideoFacts& facts, size_t count,
                                                            const std::string& prefix) {
    std::vector<std::string> cached;
    for (size_t number = 1; number <= count; ++number)
        cached.push_back(frame_name(prefix, number));
    // All or nothing: with a count of 8, seven current files are a miss and the whole set is made
    // again.
    if (std::ranges::all_of(
            cached, [&](const std::string& frame) { return cache_entry_is_current(frame, path); }))
        co_return cached;

    if (!is_valid_utf8(path))
        co_return Error("Invalid video path");
    // Names of this run's own: parallel requests never write into each other's files.
    const std::string part_prefix =
        fmt::format("{}.{}_", prefix.substr(0, prefix.size() - 1), tessil::random_uuid());
    // single_pass keeps references to these arguments; they stay valid because this coroutine's
    // frame lives on while it awaits the task.
    auto passing = single_pass(path, facts, count, prefix, part_prefix);
    auto passed = co_await std::move(passing);
    if (passed.is_error())
        co_return passed.release_error();
    // A value here means the pass made at least one frame, even if fewer than `count`; none means
    // the grabs take over.
    if (passed.value())
        co_return std::move(*passed.value());
    auto grabbing =
        extract_slideshow_frames_individually(path, facts.duration, count, prefix, part_prefix);
    co_return co_await std::move(grabbing);
}

// The sound track as MP3, or none (a silent video, an ffmpeg failure).
tessil::Task<std::optional<std::string>> sound_track(const std::string& path, const fs::path& temp,
                                                     const std::string& key) {
    const fs::path track = temp / fmt::format("nx_audio_{}.mp3", key);
    if (!is_valid_utf8(track.string()))
        co_return std::nullopt;
    // Reuse comes before any ffmpeg work. A video without sound leaves no file behind, so each
    // request for it runs ffmpeg again.
    if (cache_entry_is_current(track, path))
        co_return track.string();
    // The name still ends in ".mp3" because ffmpeg picks the output format from the extension.
    const fs::path part = temp / fmt::format("nx_audio_{}.{}.part.mp3", key, tessil::random_uuid());
    FfmpegRun run{{"-i", ffmpeg_file_argument(path), "-vn", "-acodec", "libmp3lame", "-q:a", "4",
                   "-y", ffmpeg_file_argument(part.string())},
                  kSoundTrackTimeout};
    auto running = run_ffmpeg_sidecar(std::move(run));
    auto ran = co_await std::move(running);
    std::error_code error;
    if (!ran.is_error() && ran.value().success && fs::is_regular_file(part, error)) {
        fs::rename(part, track, error);
        if (!error)
            co_return track.string();
    }
    // Every failure after the run ends here, including a failed rename; removing a part that was
    // never written does no harm.
    fs::remove(part, error);
    co_return std::nullopt;
}

} // namespace

// 10 s gives round(3.33) = 3, raised to 8; 60 s gives 20; 120 s gives 40, lowered to 30.
size_t slideshow_frame_count(double duration) {
    const double quotient = std::round(duration / 3);
    // Written as a negation so that NaN is caught too: it would pass through the clamp, and
    // converting it to an integer is undefined.
    if (!(quotient > 0))
        return kSlideshowMinFrames;
    return static_cast<size_t>(
        std::clamp(quotient, double(kSlideshowMinFrames), double(kSlideshowMaxFrames)));
}

// 20 frames over 60 s give "fps=0.33333"; 8 frames of a 0.05 s video give "fps=8.00000". The -2
// lets ffmpeg choose an even height that keeps the aspect ratio.
std::string slideshow_filter(double duration, size_t count) {
    const double fps = duration > kShortestStep ? double(count) / duration : double(count);
    return fmt::format("fps={:.5f},scale=640:-2", fps);
}

// 60 s and 20 frames give steps of 3 s and seeks at 1.5, 4.5 and so on to 58.5. The half step
// keeps the last seek short of the end, where there may be no frame to decode.
std::vector<double> slideshow_seek_times(double duration, size_t count) {
    const double step = duration > kShortestStep ? duration / double(count) : kShortestStep;
    std::vector<double> times;
    for (size_t i = 0; i < count; ++i)
        times.push_back(step * double(i) + step * 0.5);
    return times;
}

// The strings are taken by value because the task may start after the caller's temporaries are
// gone.
tessil::Task<ErrorOr<std::string>> extract_slideshow_frame(std::string seek, std::string input,
                                                           std::string output, std::string part,
                                                           size_t index) {
    auto acquiring = acquire_permit(frame_job_slots());
    // The permit lives in this local until the coroutine ends, so it covers the ffmpeg run as well
    // as the rename or clean-up.
    auto acquired = co_await std::move(acquiring);
    if (acquired.is_error())
        co_return acquired.release_error();
    // With "-ss" ahead of "-i", ffmpeg seeks in the input instead of decoding everything up to
    // that time. "-update 1" makes it write one image under the plain name given.
    FfmpegRun run{{"-ss", seek, "-autorotate", "1", "-i", ffmpeg_file_argument(input), "-vframes",
                   "1", "-vf", "scale=640:-2", "-f", "image2", "-update", "1", "-y",
                   ffmpeg_file_argument(part)},
                  kFrameGrabTimeout};
    auto running = run_ffmpeg_sidecar(std::move(run));
    auto ran = co_await std::move(running);
    std::error_code error;
    if (!ran.is_error() && ran.value().success && fs::is_regular_file(part, error)) {
        fs::rename(part, output, error);
        if (!error)
            co_return output;
    }
    fs::remove(part, error);
    if (ran.is_error())
        co_return ran.release_error();
    co_return Error::formatted("Frame {} extraction failed", index + 1);
}

tessil::Task<ErrorOr<std::vector<std::string>>>
extract_slideshow_frames_individually(std::string path, double duration, size_t count,
                                      std::string prefix, std::string part_prefix) {
    if (!is_valid_utf8(path))
        co_return Error("Invalid video path");
    const std::vector<double> seeks = slideshow_seek_times(duration, count);
    // The jobs refer to `seeks`, `path` and the prefixes in this coroutine's frame, so the batches
    // must be awaited before it returns. Seek 0 belongs to file 0001.
    auto running = run_frame_job_batches(count, [&](size_t i) {
        return extract_slideshow_frame(seek_text(seeks[i]), path, frame_name(prefix, i + 1),
                                       frame_name(part_prefix, i + 1), i);
    });
    std::vector<std::string> frames = co_await std::move(running);
    // Single failed grabs only shorten the list; an error is returned when no frame at all was
    // made.
    if (frames.empty())
        co_return Error(kNoSlideshowFrames);
    co_return frames;
}

tessil::Task<ErrorOr<SlideshowInfo>>
build_slideshow(CatalogueDb* db, std::optional<fs::path> data_dir, std::string path) {
    // No frame can come of a file ffmpeg cannot open.
    if (check_regular_file_path(path).is_error())
        co_return Error(kNoSlideshowFrames);
    auto finding = slideshow_facts(db, path);
    const VideoFacts facts = co_await std::move(finding);
    const size_t count = slideshow_frame_count(facts.duration);
    const std::string key = path_cache_key(path);
    auto temp = temp_dir();
    if (temp.is_error())
        co_return temp.release_error();
    const std::string prefix = (temp.value() / fmt::format("nx_slideshow_{}_", key)).string();
    if (!is_valid_utf8(prefix))
        co_return Error("Invalid prefix path");

    SlideshowInfo info{facts.duration, facts.resolution, {}, std::nullopt};
    auto staging = frame_stage(path, facts, count, prefix);
    auto staged = co_await std::move(staging);
    if (staged.is_error()) {
        // The poster stands in, unless it shows an older file at this path.
        const fs::path poster = data_dir ? poster_file_path(*data_dir, path) : fs::path();
        // `data_dir` is tested first because without it the poster path is empty and means
        // nothing.
        if (!data_dir || !cache_entry_is_current(poster, path))
            co_return staged.release_error();
        // A poster whose path is not UTF-8 is left out, and the reply then succeeds with no
        // frames.
        if (is_valid_utf8(poster.string()))
            info.frames.push_back(poster.string());
    } else {
        info.frames = staged.release_value();
    }
    // Unknown facts have a duration of 0, so the sound is skipped for them. A missing track is no
    // error and leaves `audio_path` empty.
    if (facts.duration > 0) {
        auto extracting = sound_track(path, temp.value(), key);
        info.audio_path = co_await std::move(extracting);
    }
    co_return info;
}

} // namespace pairwick
