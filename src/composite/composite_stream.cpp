/*
 * Answers a mosaic request with an HLS playlist and encodes only when nothing cheaper will do.
 * run_composite_stream resolves the request, claims its key in a process-wide set and tries in
 * turn a live encoder, a complete playlist on disk, a remux of the full-sound cache and a libx264
 * encode. Each success emits composite_ready and returns the reply through one lambda. An audio
 * test runs beside these steps when sound is wanted, and a guard gives up the claim and the stop
 * flag when the run ends.
 */
#include "composite/composite_stream.h"

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "composite/composite_stop.h"
#include "tessil/log.h"
#include "tessil/poison_mutex.h"
#include "tessil/text.h"
#include "video/child_process_registry.h"
#include "video/ffmpeg_runner.h"
#include "video/mosaic_active_flag.h"
#include "video/playlist_probe.h"

namespace pairwick {

using tessil::Error;
using tessil::ErrorOr;
using tessil::Json;

namespace {

constexpr std::chrono::seconds kAudioTestTimeout{30};
// Seconds by which a playlist may fall short of the expected length and still count as complete.
constexpr double kCompletenessSlack = 1.0;
// How far before its end a cell is opened when its video is shorter than the start position.
constexpr double kSeekMargin = 0.1;
constexpr std::chrono::milliseconds kJoinWait{20000};
constexpr std::chrono::milliseconds kJoinPoll{200};

using Generating = tessil::PoisonMutex<std::set<std::string>>;

// Not destroyed at exit, so a guard that runs late still finds the set.
Generating& generating() {
    static auto* keys = new Generating();
    return *keys;
}

// Held from registration to the run's end, however it ends.
class GeneratingGuard {
  public:
    explicit GeneratingGuard(std::string key) : m_key(std::move(key)) {}
    GeneratingGuard(const GeneratingGuard&) = delete;
    GeneratingGuard& operator=(const GeneratingGuard&) = delete;
    ~GeneratingGuard() {
        {
            auto keys = generating().lock();
            keys->erase(m_key);
        }
        composite_stop_flag_remove(m_key);
    }

  private:
    std::string m_key;
};

// An entry can outlast its process, so being listed is not enough.
bool has_live_encoder(const std::string& key) {
    auto registry = child_registry_lock();
    RunningChild* entry = child_registry_get(registry, key);
    return entry && child_is_alive(entry->child.get());
}

// Old segments must not mix with those of a new encode. The error-code overloads keep a filesystem
// failure from throwing, and it is not reported to the caller.
void recreate_directory(const std::filesystem::path& dir) {
    std::error_code error;
    if (std::filesystem::exists(dir, error))
        std::filesystem::remove_all(dir, error);
    std::filesystem::create_directories(dir, error);
}

// Matches what format_mute_mask writes, such as "_m010"; a bare "_m" does not count.
bool is_mask_part(std::string_view text) {
    return text.size() > 2 && text.starts_with("_m") &&
           text.find_first_not_of("01", 2) == std::string_view::npos;
}

// The eight characters are "_c" and the six digits written by parse_background_colour.
bool is_colour_part(std::string_view text) {
    return text.size() == 8 && text.starts_with("_c") &&
           text.find_first_not_of("0123456789abcdef", 2) == std::string_view::npos;
}

std::string strip_suffix(std::string text, std::string_view suffix) {
    if (!suffix.empty() && text.ends_with(suffix))
        text.resize(text.size() - suffix.size());
    return text;
}

// Everything a ready answer and its event carry.
struct ReadyValues {
    // Both pointers borrow from the frame of run_composite_stream, which outlives this struct.
    const ResolvedRequest* resolved;
    const CompositeRequest* request;
    std::string url;
    std::vector<CompositeCell> cells;
};

Json ready_payload(const ReadyValues& values) {
    const ResolvedRequest& resolved = *values.resolved;
    const CompositeGrid& grid = resolved.composite.grid;
    // Keys in ascending byte order, as the page's other writers produce them.
    Json cells = Json::array();
    for (const CompositeCell& cell : values.cells)
        cells.push_back(Json{{"col", cell.col},
                             {"h", cell.h},
                             {"path", cell.path},
                             {"row", cell.row},
                             {"w", cell.w},
                             {"x", cell.x},
                             {"y", cell.y}});
    // "key" is the hash of the path set, not the mosaic key. "paths" repeats the whole request,
    // while "cells" and "muted" cover the readable files only, so their indexes differ once a file
    // is broken.
    return Json{{"audio", values.request->audio},
                {"broken", resolved.inputs.broken},
                {"cells", std::move(cells)},
                {"content_h", grid.content_h},
                {"content_w", grid.content_w},
                {"duration", resolved.longest},
                {"key", resolved.hash},
                {"layout", Json{{"cell_h", grid.cell_h},
                                {"cell_w", grid.cell_w},
                                {"cols", grid.cols},
                                {"rows", grid.rows}}},
                {"muted", resolved.composite.muted},
                {"paths", values.request->paths},
                {"start_at", resolved.start_at},
                {"url", values.url}};
}

Json stream_reply(const ReadyValues& values) {
    const ResolvedRequest& resolved = *values.resolved;
    const CompositeGrid& grid = resolved.composite.grid;
    return Json{{"url", values.url},
                {"layout", layout_json(grid)},
                {"duration", resolved.longest},
                {"start_at", resolved.start_at},
                {"content_w", grid.content_w},
                {"content_h", grid.content_h},
                {"cells", cells_json(values.cells)},
                {"broken", resolved.inputs.broken}};
}

Json failed_payload(const ResolvedRequest& resolved, const CompositeRequest& request,
                    const std::string& reason) {
    // JSON has no NaN or infinity, so a non-finite start is written as null.
    return Json{
        {"audio", request.audio},
        {"key", resolved.hash},
        {"muted", resolved.composite.muted},
        {"paths", request.paths},
        {"reason", reason},
        {"start_at", std::isfinite(resolved.start_at) ? Json(resolved.start_at) : Json(nullptr)}};
}

void emit_event(const CompositeContext& context, std::string_view event, const Json& payload) {
    if (context.emit)
        context.emit(event, payload);
}

// Given inputs but no output, ffmpeg prints the streams of the inputs to its error stream and
// stops. That listing is all the test needs.
std::vector<std::string> audio_test_args(const std::vector<std::string>& paths) {
    std::vector<std::string> args;
    for (const std::string& path : paths) {
        args.emplace_back("-i");
        args.push_back(ffmpeg_file_argument(path));
    }
    return args;
}

// One ffmpeg run lists the streams of every cell: each run costs ffmpeg's start-up of a fifth of
// a second, which nine runs side by side made a second on two cores. Cells the run did not reach
// (ffmpeg stops at an input it cannot open) are tested one by one, side by side.
tessil::Task<std::vector<bool>> test_audio_streams(const std::vector<std::string>& paths) {
    auto listing = run_ffmpeg_sidecar({audio_test_args(paths), kAudioTestTimeout});
    auto listed = co_await std::move(listing);
    // Three states: no value for a cell the listing did not reach, false for one listed without
    // sound, true for one with sound. If the shared run fails, no cell has a value and each is
    // tested alone.
    std::vector<std::optional<bool>> found(paths.size());
    if (!listed.is_error())
        found = inputs_with_audio(listed.value().error_stream, paths.size());
    std::vector<std::pair<size_t, tessil::JoinHandle<ErrorOr<FfmpegOutput>>>> runs;
    for (size_t i = 0; i < paths.size(); ++i)
        if (!found[i])
            runs.emplace_back(i, tessil::spawn(run_ffmpeg_sidecar(
                                     {audio_test_args({paths[i]}), kAudioTestTimeout})));
    for (auto& [i, run] : runs) {
        auto joining = run.join();
        auto joined = co_await std::move(joining);
        bool sound = false;
        // The join and the ffmpeg run can each fail; either way the cell counts as silent.
        if (!joined.is_error() && !joined.value().is_error())
            sound = inputs_with_audio(joined.value().value().error_stream, 1)[0].value_or(false);
        found[i] = sound;
    }
    std::vector<bool> has_audio;
    for (const std::optional<bool>& sound : found)
        has_audio.push_back(sound.value_or(false));
    co_return has_audio;
}

// The audio test runs beside the start; its answer is awaited where the arguments need it.
class AudioTest {
  public:
    explicit AudioTest(const std::vector<std::string>& paths)
        : m_run(tessil::spawn(test_audio_streams(paths))) {}

    bool is_finished() const { return m_result || m_run.is_finished(); }

    // One flag per cell; a test that could not run leaves every cell silent.
    tessil::Task<std::vector<bool>> result() {
        // The handle is joined once and the answer kept, because a start can ask twice: for the
        // remux, and again for the encode when the remux fails.
        if (!m_result) {
            auto joining = m_run.join();
            auto joined = co_await std::move(joining);
            m_result = joined.is_error() ? std::vector<bool>() : joined.release_value();
        }
        co_return *m_result;
    }

  private:
    tessil::JoinHandle<std::vector<bool>> m_run;
    std::optional<std::vector<bool>> m_result;
};

// The other start positions of the same grid go to the background, position 0 last, so that
// its encoder is the one left running there.
void cap_other_start_positions(const ResolvedRequest& resolved, const CompositeRequest& request) {
    const ResolvedComposite& composite = resolved.composite;
    // The key this request would have from the beginning, with the same sound, mask and colour.
    const std::string position0 = format_composite_key(
        resolved.hash, composite.grid.cell_h, composite.grid.cols, composite.ratios, request.audio,
        0, composite.muted, resolved.background.suffix);
    const std::string base = composite_layout_base(resolved.hash, composite.grid.cell_h,
                                                   composite.grid.cols, composite.ratios);
    // Gathered under the lock but capped after it is released, since cap_background_composites
    // takes the same lock itself.
    std::vector<std::string> siblings;
    {
        auto registry = child_registry_lock();
        for (const auto& [key, entry] : *registry)
            if (key.starts_with(base))
                siblings.push_back(key);
    }
    // The order decides which encoder survives, as each cap kills those already in the background.
    // With siblings at 30 s and 0, capping 30 s sends it to the background; capping 0 then kills
    // it and leaves the encoder at 0 running.
    sort_keys_position0_last(siblings, position0);
    for (const std::string& key : siblings)
        if (key != composite.key)
            cap_background_composites(key);
}

// Kills the encoders of the key's family: the same mosaic with another mask or colour.
void clear_family(const std::string& key, const std::string& mask, const std::string& colour) {
    // The colour is stripped first because it stands last in the key: a key ending in
    // "_aud_m010_c1a2b3c" is cut back to "_aud". Start and sound stay in the prefix, so encoders
    // that differ in those are left alone.
    const std::string prefix = strip_suffix(strip_suffix(key, colour), mask);
    // Declared outside the locked block so that the entries are destroyed after the registry is
    // unlocked.
    std::vector<RunningChild> killed;
    {
        auto registry = child_registry_lock();
        for (auto it = registry->begin(); it != registry->end();) {
            // The key itself matches too, so an entry left by its own finished encoder is also
            // removed.
            if (in_composite_family(it->first, prefix)) {
                if (it->second.child)
                    (void)it->second.child->kill();
                killed.push_back(std::move(it->second));
                it = registry->erase(it);
            } else {
                ++it;
            }
        }
    }
}

// A cancelled attempt is told from a failed one only by this word in its error text, so the
// wording of that error matters here.
bool is_cancellation(const ErrorOr<void>& attempt) {
    return attempt.is_error() && attempt.error().text().find("cancelled") != std::string::npos;
}

} // namespace

// Reads ffmpeg's listing line by line. "Input #0, mov" marks input 0 as seen and silent, and a
// later "Stream #0:1: Audio: aac" turns it to true. Inputs that are not listed keep no value,
// which tells the caller to test them separately.
std::vector<std::optional<bool>> inputs_with_audio(std::string_view error_stream, size_t inputs) {
    std::vector<std::optional<bool>> found(inputs);
    // The input number after `tag`, ended by `end`, when it names one of the inputs.
    auto input_of = [&](std::string_view line, std::string_view tag,
                        char end) -> std::optional<size_t> {
        if (!line.starts_with(tag))
            return std::nullopt;
        line.remove_prefix(tag.size());
        auto number = tessil::parse_decimal<size_t>(line.substr(0, line.find(end)));
        // Without the end character the text above is the whole rest of the line, so its absence
        // has to be rejected here. An input number beyond the list is rejected as well and cannot
        // index past it.
        if (line.find(end) == std::string_view::npos || !number || *number >= inputs)
            return std::nullopt;
        return number;
    };
    while (!error_stream.empty()) {
        std::string_view line = error_stream.substr(0, error_stream.find('\n'));
        // Also drops the newline; the minimum covers a last line that has none.
        error_stream.remove_prefix(std::min(line.size() + 1, error_stream.size()));
        if (auto input = input_of(line, "Input #", ',')) {
            found[*input] = found[*input].value_or(false);
            continue;
        }
        // Stream lines are indented, so they are trimmed before matching. The input lines above
        // are matched untrimmed.
        line = tessil::trim_ascii_space(line);
        auto input = input_of(line, "Stream #", ':');
        // A stream counts only after the line of its input has been seen.
        if (input && found[*input] && line.find(": Audio:") != std::string_view::npos)
            found[*input] = true;
    }
    return found;
}

// Takes a colour off the end, then accepts nothing or a mask. After a prefix ending in "_aud", the
// rest "_m01_caabbcc" belongs to the family; after a prefix without sound, a rest of "_aud" does
// not. Further ratios such as "x1p00" are refused too, so a larger grid with the same beginning is
// not mistaken for a relative.
bool in_composite_family(std::string_view key, std::string_view family_prefix) {
    if (!key.starts_with(family_prefix))
        return false;
    std::string_view rest = key.substr(family_prefix.size());
    if (rest.size() >= 8 && is_colour_part(rest.substr(rest.size() - 8)))
        rest.remove_suffix(8);
    return rest.empty() || is_mask_part(rest);
}

tessil::Task<ErrorOr<Json>> run_composite_stream(CompositeContext context,
                                                 CompositeRequest request) {
    auto resolving = resolve_composite_request(context.db, request);
    std::optional<ResolvedRequest> resolved_or = co_await std::move(resolving);
    if (!resolved_or)
        co_return Error("Все файлы группы нечитаемы");
    const ResolvedRequest& resolved = *resolved_or;
    const ResolvedComposite& composite = resolved.composite;
    const CompositeGrid& grid = composite.grid;

    std::optional<AudioTest> audio_test;
    if (request.audio)
        audio_test.emplace(composite.paths);

    const std::string audio_part = request.audio ? "_aud" : "";
    const std::string mask = format_mute_mask(composite.muted);
    const std::string dir_base = composite_dir_base(resolved.hash, grid.cell_h, grid.cols,
                                                    composite.ratios, resolved.background.suffix);
    // Start, sound and mask follow dir_base in this order. The lookup of the full-sound cache
    // further down depends on it: that folder is dir_base and "_aud" alone.
    const std::string dir_name =
        dir_base + format_start_part(resolved.start_at) + audio_part + mask;
    const std::filesystem::path dir = context.cache_root / dir_name;
    const std::filesystem::path playlist = dir / "stream.m3u8";

    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    {
        auto keys = generating().lock();
        // Checking and claiming in one insert under the lock lets only one of two simultaneous
        // starts through.
        if (!keys->insert(composite.key).second)
            co_return Error("composite already generating");
    }
    composite_stop_flag_insert(composite.key, stop_flag);
    // Created only once the claim has succeeded. Its destructor erases the key unconditionally, so
    // a refused start holding one would release the claim of the start that is running.
    GeneratingGuard guard(composite.key);

    ReadyValues ready{&resolved, &request, context.base_url + "/comp/" + dir_name + "/stream.m3u8",
                      build_composite_cells(composite.paths, grid)};
    auto answer_ready = [&]() -> ErrorOr<Json> {
        emit_event(context, "composite_ready", ready_payload(ready));
        return stream_reply(ready);
    };
    std::vector<double> playing;
    std::vector<double> seeks;
    // For a start at 30 s, a video of 100 s plays 70 s from 30. One of 20 s has nothing left to
    // play and is opened at 19.9, just before its end.
    for (double duration : composite.durations) {
        playing.push_back(std::max(duration - resolved.start_at, 0.0));
        seeks.push_back(duration > resolved.start_at ? resolved.start_at
                                                     : std::max(duration - kSeekMargin, 0.0));
    }

    // A second start is refused while the first is in progress, so a live encoder found here was
    // left running by an earlier one. Its playlist is shared instead of encoding again.
    if (has_live_encoder(composite.key)) {
        PlaylistWatch watch(playlist);
        const auto noted = std::chrono::steady_clock::now();
        for (;;) {
            auto checking = playlist_has_segment(playlist);
            if (co_await std::move(checking))
                break;
            // Running out of time is not an error: the same ready answer is given, even if the
            // playlist still has no segment.
            if (std::chrono::steady_clock::now() - noted > kJoinWait)
                break;
            auto pausing = watch.pause(kJoinPoll);
            co_await std::move(pausing);
        }
        co_return answer_ready();
    }

    std::error_code exists_error;
    if (std::filesystem::exists(playlist, exists_error) && !has_live_encoder(composite.key)) {
        double listed = playlist_duration(playlist);
        // The first test matters for very short mosaics: with a longest video of 0.8 s the
        // required length is 0, and an empty playlist would pass. For 100 s started at 30 s, at
        // least 69 s must be listed.
        if (listed > 0 &&
            listed >= std::max(resolved.longest - resolved.start_at - kCompletenessSlack, 0.0))
            co_return answer_ready();
    }

    tessil::log_error_line("[COMPOSITE] кэш не полный — чищу директорию и спавню");
    // A new mask or colour replaces the encode of the same start and sound, instead of running
    // beside it.
    clear_family(composite.key, mask, resolved.background.suffix);
    // A start at 0 leaves the encoders at other positions as they are.
    if (resolved.start_at > 0)
        cap_other_start_positions(resolved, request);
    recreate_directory(dir);

    std::optional<std::filesystem::path> full_cache;
    // With sound and a mask, the unmasked mosaic of the same grid and colour may already be on
    // disk. It has to be complete from position 0, because the remux takes its part from start_at
    // onwards out of it.
    if (request.audio && !mask.empty()) {
        std::filesystem::path candidate = context.cache_root / (dir_base + "_aud") / "stream.m3u8";
        if (std::filesystem::exists(candidate, exists_error) &&
            playlist_duration(candidate) >= std::max(resolved.longest - kCompletenessSlack, 0.0))
            full_cache = candidate;
    }

    if (full_cache) {
        // The test exists here because full_cache is set only when sound was requested.
        auto testing = audio_test->result();
        const std::vector<bool> has_audio = co_await std::move(testing);
        tessil::log_error_line("[COMPOSITE] маска: ремукс видео из полного кэша");
        auto remux = new_composite_encode_attempt(
            playlist, composite.key, stop_flag,
            build_composite_remux_args(full_cache->string(), composite.paths, playlist.string(),
                                       playing, has_audio, composite.muted, resolved.start_at),
            kRemuxFirstSegmentTimeout);
        auto remuxing = composite_encode_attempt(std::move(remux));
        auto remuxed = co_await std::move(remuxing);
        if (!remuxed.is_error())
            co_return answer_ready();
        // A failed remux is not final: its partial output is removed and the full encode below
        // fills the folder.
        recreate_directory(dir);
    }

    // Linux has no hardware H.264 encoder: the software encode is the only full attempt.
    CompositeEncodeInputs inputs;
    inputs.paths = composite.paths;
    inputs.output_playlist = playlist.string();
    inputs.cols = grid.cols;
    inputs.cell_h = grid.cell_h;
    inputs.widths = grid.widths;
    inputs.durations = playing;
    inputs.encoder = "libx264";
    inputs.audio = request.audio;
    inputs.muted = composite.muted;
    inputs.start_at = resolved.start_at;
    inputs.seek_offsets = seeks;
    inputs.fill = resolved.background.fill;
    // While the audio test still runs, the encoder starts as if every cell had sound, so that
    // the test's ffmpeg start-up overlaps the encoder's own. A test that finds another answer
    // restarts the encode with its answer; a cell without sound makes that guess fail at once.
    const bool guessing = audio_test && !audio_test->is_finished();
    // After a failed remux the answer is already stored, so the test counts as finished and
    // nothing is guessed.
    if (guessing) {
        inputs.has_audio.assign(composite.paths.size(), true);
    } else if (audio_test) {
        auto testing = audio_test->result();
        inputs.has_audio = co_await std::move(testing);
    }
    std::vector<std::string> args = build_composite_ffmpeg_args(inputs);
    // The arguments are copied, not moved, because they are compared with the tested ones
    // afterwards.
    auto encode = new_composite_encode_attempt(playlist, composite.key, stop_flag, args,
                                               context.encode_timeout);
    auto encoding = composite_encode_attempt(std::move(encode));
    auto encoded = co_await std::move(encoding);
    // The guess is checked after a success as well as after a failure. A cancelled start is left
    // alone, otherwise it would launch a second encoder after being told to stop.
    if (guessing && !is_cancellation(encoded)) {
        auto testing = audio_test->result();
        inputs.has_audio = co_await std::move(testing);
        std::vector<std::string> tested = build_composite_ffmpeg_args(inputs);
        // Whole argument lists are compared, not the flags, so a different answer that leaves the
        // command unchanged does not cost a restart.
        if (tested != args) {
            tessil::log_error_line("[COMPOSITE] звук ячеек другой — перезапуск кодера");
            // The first encoder may still be writing to this folder, so it is killed before the
            // folder is emptied for the second.
            child_registry_remove_and_kill(composite.key);
            recreate_directory(dir);
            auto again = new_composite_encode_attempt(playlist, composite.key, stop_flag,
                                                      std::move(tested), context.encode_timeout);
            auto encoding_again = composite_encode_attempt(std::move(again));
            encoded = co_await std::move(encoding_again);
        }
    }
    if (!encoded.is_error())
        co_return answer_ready();

    refresh_composite_active_flag();
    // A start stopped before it got its slot ends without an event.
    if (is_cancellation(encoded))
        co_return encoded.release_error();
    // What is left here is a real encoding failure; the event and the caller get the same text.
    std::string reason = fmt::format("libx264: {}", encoded.error().text());
    emit_event(context, "composite_failed", failed_payload(resolved, request, reason));
    co_return Error(reason);
}

} // namespace pairwick
