/*
 * Builds the ffmpeg command lines for a mosaic and runs one encode attempt. Both builders write a
 * filter graph as text, giving input i labels such as [v0] and [a0] that are joined into [vo] and
 * [ao]; the remux builder makes only sound and takes the picture from an existing playlist. An
 * attempt receives finished arguments, waits for a transcode slot, starts the encoder, moves the
 * slot's permit into the child registry and waits until the playlist lists a segment. From then on
 * the registry entry, not the attempt, holds the running encoder.
 */
#include "composite/composite_encoder.h"

#include <algorithm>

#include <fmt/format.h>

#include "composite/composite_layout.h"
#include "tessil/log.h"
#include "video/child_process_registry.h"
#include "video/ffmpeg_runner.h"
#include "video/mosaic_active_flag.h"
#include "video/playlist_probe.h"
#include "video/sidecar.h"
#include "video/transcode_slots.h"
#include "video/watched_encoder.h"

namespace pairwick {

using tessil::Error;
using tessil::ErrorOr;

namespace {

constexpr std::chrono::milliseconds kSegmentPoll{200};
// A silent source of length 0 has no end (atrim reads 0 as "no limit"): the encoder would run
// for ever and keep its transcode slot.
constexpr double kShortestSilence = 0.001;
// Below this a shorter input is not held on its last frame.
constexpr double kPadThreshold = 0.5;

// Brings every sound to one sample format, rate and channel layout, the same rate and layout as
// the silence below, so that the mixer gets matching inputs.
constexpr char kAudioFormat[] =
    "[{}:a]aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo[a{}];";
constexpr char kSilence[] = "anullsrc=r=48000:cl=stereo,atrim=duration={:.3f}[a{}];";

// Returns by value, which also turns the proxy of a std::vector<bool> element into a plain bool.
template <typename T> T at_or(const std::vector<T>& list, size_t i, T fallback) {
    return i < list.size() ? list[i] : fallback;
}

// An empty list gives 0, and negative durations never lower the result below 0.
double longest_of(const std::vector<double>& durations) {
    double longest = 0;
    for (double duration : durations)
        longest = std::max(longest, duration);
    return longest;
}

// For two inputs: "[a0][a1]amix=inputs=2:duration=longest:normalize=1[ao]". The graph must already
// define each of these labels.
std::string amix(size_t inputs) {
    std::string labels;
    for (size_t i = 0; i < inputs; ++i)
        labels += fmt::format("[a{}]", i);
    return fmt::format("{}amix=inputs={}:duration=longest:normalize=1[ao]", labels, inputs);
}

// List size 0 keeps every segment in the playlist, so a viewer can go back to the start while the
// encoder is still writing.
void push_hls_output(std::vector<std::string>& args) {
    for (const char* arg : {"-f", "hls", "-hls_time", "2", "-hls_list_size", "0",
                            "-hls_playlist_type", "event", "-hls_flags", "independent_segments"})
        args.emplace_back(arg);
}

// The output never runs past the longest playing time, whatever a filter does.
void push_output_bound(std::vector<std::string>& args, double longest) {
    args.emplace_back("-t");
    // With no known duration longest is 0, and the bound becomes "0.001".
    args.push_back(fmt::format("{:.3f}", std::max(longest, kShortestSilence)));
}

} // namespace

std::vector<std::string> build_composite_ffmpeg_args(const CompositeEncodeInputs& in) {
    const size_t n = in.paths.size();
    const double longest = longest_of(in.durations);
    std::vector<std::string> args;
    for (size_t i = 0; i < n; ++i) {
        // The seek stands before its own "-i" because ffmpeg applies input options to the next
        // input. At start_at 0 the seek_offsets are not used at all.
        if (in.start_at > 0) {
            args.emplace_back("-ss");
            args.push_back(fmt::format("{:.3f}", at_or(in.seek_offsets, i, in.start_at)));
        }
        push_hwaccel_args(args);
        // ffmpeg rotates by the display matrix by default; "-autorotate" without a value would
        // take the "-i" after it as its value.
        args.emplace_back("-i");
        args.push_back(ffmpeg_file_argument(in.paths[i]));
    }

    std::vector<int32_t> widths;
    // The width is settled once here and used for both scaling and packing, so the cells and their
    // placements agree. A listed 0 becomes 1.
    for (size_t i = 0; i < n; ++i)
        widths.push_back(std::max(at_or(in.widths, i, in.cell_h), 1));
    std::string graph;
    for (size_t i = 0; i < n; ++i) {
        const double playing = at_or(in.durations, i, longest);
        std::string pad;
        // With durations 10 and 7.25 the second input holds its last frame for 2.75 seconds; with
        // 10 and 9.6 the gap of 0.4 is left alone.
        if (longest - playing > kPadThreshold)
            pad = fmt::format(",tpad=stop_mode=clone:stop_duration={:.3f}", longest - playing);
        // Fits the picture inside its cell and centres it: a 4:3 picture in a 320 by 180 cell
        // becomes 240 by 180 with 40 pixels on either side. Equal frame rate and pixel shape let
        // the inputs be stacked.
        graph += fmt::format("[{}:v]fps=30,scale={}:{}:force_original_aspect_ratio=decrease,"
                             "pad={}:{}:(ow-iw)/2:(oh-ih)/2,setsar=1{}[v{}];",
                             i, widths[i], in.cell_h, widths[i], in.cell_h, pad, i);
        if (in.audio) {
            // An input without sound has no [i:a] stream, and naming it would make ffmpeg reject
            // the graph. Silence takes its place, so [a0] to [a(n-1)] all exist for the mixer.
            if (at_or(in.muted, i, false) || !at_or(in.has_audio, i, false))
                graph += fmt::format(kSilence, std::max(playing, kShortestSilence), i);
            else
                graph += fmt::format(kAudioFormat, i, i);
        }
    }
    if (n == 1) {
        // xstack refuses a single input.
        graph += "[v0]null[vo]";
    } else {
        std::string labels;
        for (size_t i = 0; i < n; ++i)
            labels += fmt::format("[v{}]", i);
        PackedRows packed = pack_composite_rows(n, in.cols, in.cell_h, widths);
        graph += fmt::format("{}xstack=inputs={}:layout={}:fill={}[vo]", labels, n,
                             format_xstack_layout(packed.placements), in.fill);
    }
    // Without sound the graph ends at "[vo]": a trailing ";" is an empty filter to ffmpeg 5.1.
    if (in.audio)
        graph += ";" + amix(n);

    args.insert(args.end(), {"-filter_complex", graph, "-map", "[vo]"});
    if (in.audio)
        args.insert(args.end(), {"-map", "[ao]"});
    else
        args.emplace_back("-an");
    // At 30 frames a second, a group of 30 and a forced key frame at each full second let the
    // two-second segments begin on a key frame.
    args.insert(args.end(), {"-c:v", in.encoder, "-pix_fmt", "yuv420p", "-g", "30", "-keyint_min",
                             "30", "-force_key_frames", "expr:gte(t,n_forced)", "-muxdelay", "0",
                             "-muxpreload", "0"});
    push_hls_output(args);
    // The preset name belongs to libx264; another encoder may refuse it.
    if (in.encoder == "libx264")
        args.insert(args.end(), {"-preset", "ultrafast", "-threads", "2"});
    push_output_bound(args, longest);
    // The playlist comes last, since ffmpeg applies output options to the output file that follows
    // them.
    args.insert(args.end(), {"-y", in.output_playlist});
    return args;
}

std::vector<std::string> build_composite_remux_args(
    const std::string& cached_playlist, const std::vector<std::string>& paths,
    const std::string& output_playlist, const std::vector<double>& durations,
    const std::vector<bool>& has_audio, const std::vector<bool>& muted, double start_at) {
    const double longest = longest_of(durations);
    const std::string seek = fmt::format("{:.3f}", start_at);
    std::vector<std::string> args;
    // The cached playlist and the source files are all moved by the same start_at, which keeps
    // picture and sound together.
    if (start_at > 0)
        args.insert(args.end(), {"-ss", seek});
    args.insert(args.end(), {"-i", ffmpeg_file_argument(cached_playlist)});
    for (const std::string& path : paths) {
        if (start_at > 0)
            args.insert(args.end(), {"-ss", seek});
        args.insert(args.end(), {"-i", ffmpeg_file_argument(path)});
    }
    std::string graph;
    for (size_t i = 0; i < paths.size(); ++i) {
        // Input 0 is the cached playlist, so the sound of paths[0] is [1:a], yet its label stays
        // [a0] as amix expects.
        if (!at_or(muted, i, false) && at_or(has_audio, i, false))
            graph += fmt::format(kAudioFormat, i + 1, i);
        else
            graph +=
                fmt::format(kSilence, std::max(at_or(durations, i, longest), kShortestSilence), i);
    }
    graph += amix(paths.size());
    // The video is mapped straight from input 0, outside the filter graph, because a filtered
    // stream cannot be copied.
    args.insert(args.end(), {"-filter_complex", graph, "-map", "0:v:0", "-map", "[ao]", "-c:v",
                             "copy", "-c:a", "aac"});
    push_hls_output(args);
    push_output_bound(args, longest);
    args.insert(args.end(), {"-y", output_playlist});
    return args;
}

CompositeEncodeAttempt new_composite_encode_attempt(std::filesystem::path playlist, std::string key,
                                                    CompositeStopFlag stop_flag,
                                                    std::vector<std::string> args,
                                                    std::chrono::milliseconds timeout) {
    return {std::move(playlist), std::move(key), std::move(stop_flag), std::move(args), timeout};
}

tessil::Task<ErrorOr<void>> composite_encode_attempt(CompositeEncodeAttempt attempt) {
    tessil::log_error_line("[COMPOSITE] жду семафор транскодов...");
    // Two results are nested: the outer one fails when the wait limit passes, the inner one when
    // the semaphore itself fails. Both are checked before the permit is taken out.
    auto waiting = tessil::with_timeout(kSlotWaitLimit, acquire_permit(transcode_slots()));
    auto waited = co_await std::move(waiting);
    if (waited.is_error())
        co_return Error("semaphore timeout: слот транскода не освободился за 15с");
    if (waited.value().is_error())
        co_return Error::formatted("semaphore: {}", waited.value().error().text());
    tessil::SemaphorePermit permit = waited.release_value().release_value();
    // A stop may have arrived during the wait for the slot, so the flag is read before anything is
    // spawned. A null flag means the attempt cannot be stopped here.
    if (attempt.stop_flag && attempt.stop_flag->load())
        co_return Error("composite cancelled: слот получен после stop");

    tessil::log_error_line("[COMPOSITE] семафор получен, спавню ffmpeg");
    auto program = sidecar_path("ffmpeg");
    if (program.is_error()) {
        tessil::log_error_line(fmt::format("[COMPOSITE] sidecar: {}", program.error().text()));
        co_return program.release_error();
    }
    auto spawned = spawn_watched_encoder(program.value(), attempt.args);
    if (spawned.is_error()) {
        tessil::log_error_line(fmt::format("[COMPOSITE] spawn: {} (args: {})",
                                           spawned.error().text(), fmt::join(attempt.args, " ")));
        co_return spawned.release_error();
    }
    std::shared_ptr<SidecarChild> child = spawned.release_value();
    // Watched from before the first check, so that no write of the encoder goes unseen.
    PlaylistWatch watch(attempt.playlist);
    // Declared outside the locked block so that an earlier child under the same key is destroyed
    // by the reset below, after the registry lock is released.
    std::optional<RunningChild> replaced;
    {
        auto registry = child_registry_lock();
        replaced =
            child_registry_insert(registry, attempt.key, RunningChild(child, std::move(permit)));
        // Set under the same lock as the insert, so code holding that lock never sees the new
        // entry without the flag.
        mosaic_active_flag().store(true);
    }
    replaced.reset();
    // The encoder may have ended before it was registered; the permit is in the entry by now, so
    // this has to come after the insert.
    return_permit_if_ended(child.get());

    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        // The playlist is checked before the time, so even a timeout of zero gets one look.
        auto checking = playlist_has_segment(attempt.playlist);
        if (co_await std::move(checking))
            break;
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        // An encoder that has ended lists nothing more: the final check below decides at once.
        if (elapsed > attempt.first_segment_timeout || !child_is_alive(child.get()))
            break;
        auto pausing = watch.pause(kSegmentPoll);
        co_await std::move(pausing);
    }
    // Looks once more, because a segment may have been listed between the last check and the
    // moment the loop gave up.
    auto checking = playlist_has_segment(attempt.playlist);
    if (co_await std::move(checking))
        co_return ErrorOr<void>{};

    // Removes the entry and kills the encoder before reporting, so a failed attempt leaves nothing
    // registered under its key.
    child_registry_remove_and_kill(attempt.key);
    std::error_code error;
    // The overload with an error code does not throw on a file system error; it returns false,
    // which is good enough for the log line.
    bool exists = std::filesystem::exists(attempt.playlist, error);
    tessil::log_error_line(fmt::format("[COMPOSITE] нет первого сегмента за {} мс; m3u8={} "
                                       "существует={}",
                                       attempt.first_segment_timeout.count(),
                                       attempt.playlist.string(), exists));
    co_return Error::formatted("мозаика не стартовала за {} мс",
                               attempt.first_segment_timeout.count());
}

} // namespace pairwick
