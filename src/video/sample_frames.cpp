/*
 * Builds the catalogue row of a video from its file facts, ffmpeg's probe and a few sampled
 * frames. The probe must come first, since its duration decides whether frames are taken and at
 * which seconds. The frame grabs run as spawned tasks in batches, each under a process-wide
 * permit, and the pictures then go to the blocking pool for analysis. A step that fails is left
 * out or logged, and the row goes on with what is known.
 */
#include "video/sample_frames.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "db/catalogue_statements.h"
#include "files/digests.h"
#include "files/path_text.h"
#include "image_features/siglip_embedding.h"
#include "platform/app_folders.h"
#include "tessil/log.h"
#include "video/ffmpeg_runner.h"
#include "video/video_probe.h"

namespace pairwick {

namespace fs = std::filesystem;
using tessil::Error;
using tessil::ErrorOr;

tessil::AsyncSemaphore& frame_job_slots() {
    static tessil::AsyncSemaphore slots(kFrameJobSlots);
    return slots;
}

std::string seek_text(double seconds) {
    // Rounds to the millisecond: 12.3456 becomes "12.346" and 59.9996 becomes "60.000".
    return fmt::format("{:.3f}", seconds);
}

std::vector<std::string> build_frame_grab_args(std::string_view input, std::string_view output,
                                               std::string_view seek,
                                               std::optional<std::string_view> filter,
                                               SeekPlacement placement) {
    std::vector<std::string> args;
    // ffmpeg applies an option to the file named after it, so the place of "-ss" alone decides
    // between seeking in the input and discarding decoded frames before the output.
    if (placement == SeekPlacement::BeforeInput)
        args.insert(args.end(), {"-ss", std::string(seek)});
    push_hwaccel_args(args);
    // "-autorotate" needs its value here: ffmpeg 5.1 would take the following "-i" for it.
    args.insert(args.end(), {"-autorotate", "1", "-i", ffmpeg_file_argument(input)});
    if (placement == SeekPlacement::AfterInput)
        args.insert(args.end(), {"-ss", std::string(seek)});
    args.insert(args.end(), {"-vframes", "1"});
    if (filter) {
        args.insert(args.end(), {"-vf", std::string(*filter), "-q:v", "2"});
    } else {
        args.insert(args.end(), {"-f", "image2"});
    }
    // One picture, never a numbered sequence: a "%" in the temporary folder's name stays text.
    args.insert(args.end(), {"-update", "1", "-y", ffmpeg_file_argument(output)});
    return args;
}

tessil::Task<ErrorOr<std::string>> extract_sample_frame(std::string input, std::string output,
                                                        double seconds, size_t index) {
    // The permit is held until the return, so a frame that needs three attempts still counts as
    // one running grab.
    auto acquiring = frame_job_slots().acquire();
    tessil::SemaphorePermit permit = co_await std::move(acquiring);
    CO_TRY(check_regular_file_path(input));
    // A fast seek into a stream with long keyframe intervals (an H.264 transport stream) can
    // land before a keyframe: ffmpeg then exits well and writes nothing, where decoding from the
    // start finds the frame. A position past the last frame has none at all: 0 s stands in,
    // as for posters.
    struct Attempt {
        double seconds;
        SeekPlacement placement;
    };
    const Attempt attempts[] = {{seconds, SeekPlacement::BeforeInput},
                                {seconds, SeekPlacement::AfterInput},
                                {0, SeekPlacement::BeforeInput}};
    // At 0 s the third attempt would repeat the first one exactly. For 12 s the order is "12.000"
    // before the input, "12.000" after it, then "0.000" before it.
    const size_t attempt_count = seconds > 0 ? 3 : 2;
    std::error_code error;
    ErrorOr<FfmpegOutput> ran = Error("no grab");
    for (size_t i = 0; i < attempt_count; ++i) {
        const Attempt& attempt = attempts[i];
        FfmpegRun run{build_frame_grab_args(input, output, seek_text(attempt.seconds),
                                            "scale=480:-2", attempt.placement),
                      kFrameGrabTimeout};
        auto running = run_ffmpeg_sidecar(std::move(run));
        ran = co_await std::move(running);
        // Only a run that ended well without a frame is worth another attempt; a runner error or a
        // failed exit ends the loop.
        if (ran.is_error() || !ran.value().success)
            break;
        // The file's existence is the only sign of a frame, so `output` must name a path where
        // nothing lies yet; the fresh UUID in the prefix provides that.
        if (fs::is_regular_file(output, error))
            co_return output;
    }
    // A killed or failed grab may have written part of a frame.
    fs::remove(output, error);
    if (ran.is_error())
        co_return ran.release_error();
    // Index 0 at 12.34 s reads "sample frame 1 (t=12.3) failed". The time is the one asked for,
    // even if the last attempt was made at 0 s.
    co_return Error::formatted("sample frame {} (t={:.1f}) failed", index + 1, seconds);
}

tessil::Task<std::vector<std::string>>
run_frame_job_batches(size_t count, std::function<tessil::Task<ErrorOr<std::string>>(size_t)> job) {
    std::vector<std::string> frames;
    // With a count of 10 the first batch runs jobs 0 to 7 and the second 8 and 9; a count of 0
    // starts nothing.
    for (size_t first = 0; first < count; first += kFrameJobBatch) {
        std::vector<tessil::JoinHandle<ErrorOr<std::string>>> batch;
        for (size_t i = first; i < std::min(count, first + kFrameJobBatch); ++i)
            batch.push_back(tessil::spawn(job(i)));
        // Each handle is awaited, including those after a failed one, so no job of this batch is
        // still running when the next begins. A job that panicked or returned an error only leaves
        // its path out.
        for (auto& handle : batch) {
            auto joined = co_await handle.join();
            if (!joined.is_error() && !joined.value().is_error())
                frames.push_back(joined.release_value().release_value());
        }
    }
    std::sort(frames.begin(), frames.end());
    co_return frames;
}

tessil::Task<ErrorOr<std::vector<std::string>>>
run_sample_frame_jobs(std::string path, std::vector<double> seek_times, std::string prefix) {
    if (!is_valid_utf8(path))
        co_return Error("Invalid video path");
    // The lambda refers to this coroutine's own parameters, which is sound because the batches are
    // awaited before it returns. Numbers are padded to four digits ("0001.jpg"), so sorting the
    // paths as text keeps the order of the seek times up to 9999 frames.
    auto running = run_frame_job_batches(seek_times.size(), [&](size_t i) {
        return extract_sample_frame(path, fmt::format("{}{:04}.jpg", prefix, i + 1), seek_times[i],
                                    i);
    });
    std::vector<std::string> frames = co_await std::move(running);
    // One frame is enough: only when every grab failed is the whole sampling an error.
    if (frames.empty())
        co_return Error("No sample frames extracted");
    co_return frames;
}

ErrorOr<std::string> new_sample_frame_prefix() {
    fs::path folder = TRY(temp_dir());
    uuid_t uuid;
    uuid_generate_random(uuid);
    // 36 characters of UUID text and the terminating zero.
    char text[37];
    uuid_unparse_lower(uuid, text);
    return lossy_utf8((folder / fmt::format("{}{}_", kSampleFramePrefix, text)).string());
}

namespace {

// Samples and analyses the frames of a video of `duration` seconds into `row`.
tessil::Task<void> add_frame_features(const std::string& path, double duration,
                                      std::shared_ptr<SiglipEngine> engine, CatalogueRow& row) {
    // Stays empty when the prefix or the sampling fails; the analysis below is then still called,
    // with no pictures.
    std::vector<std::string> frames;
    auto prefix = new_sample_frame_prefix();
    if (prefix.is_error()) {
        tessil::log_error_line(fmt::format("[video] sample frames failed for {}: {}", row.path,
                                           prefix.error().text()));
    } else {
        std::vector<double> seek_times;
        // A duration of 50 s gives 10, 20, 30 and 40 s.
        for (double point : kSamplePoints)
            seek_times.push_back(duration * point);
        auto sampling = run_sample_frame_jobs(path, std::move(seek_times), prefix.release_value());
        auto sampled = co_await std::move(sampling);
        if (sampled.is_error())
            tessil::log_error_line(fmt::format("[video] sample frames failed for {}: {}", row.path,
                                               sampled.error().text()));
        else
            frames = sampled.release_value();
    }

    // The closure gets its own copy of the list, because the names are needed again here if the
    // analysis panics. The blocking pool keeps the work off the runtime's workers.
    auto analysis = tessil::spawn_blocking([engine = std::move(engine), frames] {
        std::vector<fs::path> paths(frames.begin(), frames.end());
        return siglip_embed_frames(engine, paths);
    });
    auto analysed = co_await analysis.join();
    if (analysed.is_error()) {
        // The analysis panicked: its frames may still be there.
        for (const std::string& frame : frames) {
            std::error_code error;
            fs::remove(frame, error);
        }
        co_return;
    }
    FrameFeatures features = analysed.release_value();
    // Empty results leave the row's fields as they were, so a row without hashes differs from one
    // with an empty list of them.
    if (!features.dhashes.empty()) {
        std::vector<std::vector<uint8_t>> dhashes;
        for (const DifferenceHash& hash : features.dhashes)
            dhashes.emplace_back(hash.begin(), hash.end());
        row.dhashes = std::move(dhashes);
    }
    row.sharpness = std::max(row.sharpness, features.sharpness);
    if (!features.vectors.empty())
        row.vectors = std::move(features.vectors);
}

} // namespace

tessil::Task<CatalogueRow> analyse_video(std::string path, std::shared_ptr<SiglipEngine> engine) {
    CatalogueRow row;
    // The row holds readable text, while the file itself is opened through the original bytes of
    // `path`.
    row.path = lossy_utf8(path);
    const FileSizeAndMtime file = file_size_and_mtime(path);
    row.size = file.size;
    row.mtime = file.mtime;
    auto digest = quick_file_hash(path);
    // A digest that cannot be made becomes an empty string and does not stop the analysis.
    row.phash = digest.is_error() ? std::string() : digest.release_value();
    row.resolution = kUnknownText;
    row.codec = kUnknownText;

    auto probing = probe_video_report(path);
    auto probed = co_await std::move(probing);
    if (probed.is_error()) {
        tessil::log_error_line(
            fmt::format("[video] probe failed for {}: {}", row.path, probed.error().text()));
    } else {
        const VideoInfo& info = probed.value().info;
        row.resolution = info.resolution;
        row.codec = info.codec;
        row.duration = info.duration;
        row.fps = info.fps;
        // Written as a negation so that a NaN duration is reported too. The probe itself succeeded
        // here, so its last line of output serves as the reason.
        if (!(info.duration > 0))
            tessil::log_error_line(
                fmt::format("[video] cannot read {}: {}", row.path, probed.value().last_line));
    }

    // After a failed probe the duration keeps its default and no frame is taken; exactly 0.1 s is
    // also too short. The row is passed by reference, so the call is awaited before anything else
    // touches it.
    if (row.duration > kMinSampledSeconds)
        co_await add_frame_features(path, row.duration, std::move(engine), row);
    row.sharpness = std::max(row.sharpness, 0.0);
    row.text_fp.reset();
    row.last_scan = now_unix_seconds();
    row.similarity = 0;
    co_return row;
}

} // namespace pairwick
