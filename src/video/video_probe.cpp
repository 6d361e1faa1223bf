/*
 * Finds a video's duration, resolution and codec, either by reading the text ffmpeg prints about
 * an input or from the metadata table. For a probe, the path is checked, ffmpeg runs with an input
 * and no output, and its error stream is split into lines that are searched for the format, the
 * duration and the first video stream. Facts absent from that text keep their defaults, whereas
 * the database lookup returns an error for a column of an unexpected type. The text helpers hold
 * no state and hand out views into the caller's text.
 */
#include "video/video_probe.h"

#include <cstdint>
#include <limits>
#include <vector>

#include <sqlite3.h>

#include <fmt/format.h>

#include "files/path_text.h"
#include "tessil/text.h"
#include "video/ffmpeg_runner.h"

namespace pairwick {

using tessil::Error;
using tessil::ErrorOr;

namespace {

// lookup_cached_video_info reads these columns by position, so their order must match its indexes
// 0, 1 and 2.
constexpr char kSelectVideoFacts[] =
    "SELECT duration, resolution, codec FROM metadata WHERE path = ?1";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result points into `text` and must not outlive it; text made only of blanks gives an empty
// view.
std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string_view first_word(std::string_view text) {
    text = trim(text);
    size_t end = 0;
    while (end < text.size() && !is_space(text[end]))
        ++end;
    return text.substr(0, end);
}

// Digits only with an optional leading "+", as an unsigned 32-bit number.
std::optional<uint32_t> parse_dimension(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    return tessil::parse_decimal<uint32_t>(text);
}

// Splits at "\n", "\r" or "\r\n", as ffmpeg ends its progress lines with a bare "\r". Blank lines
// are kept as empty views, but a terminator at the very end adds no extra line.
std::vector<std::string_view> banner_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r')
            continue;
        lines.push_back(text.substr(start, i - start));
        // Skips the second half of "\r\n", which would otherwise count as an empty line.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

// Takes the text after "Video:". From " h264 (High), yuv420p, 1920x1080 [SAR 1:1 DAR 16:9], 25
// fps" it reads codec "h264", resolution "1920x1080" and 25 fps. The codec is the first word
// without commas; the other facts are sought in each comma-separated part, so their position does
// not matter.
void read_stream_line(std::string_view rest, VideoInfo& info) {
    std::string_view word = first_word(rest);
    while (!word.empty() && word.front() == ',')
        word.remove_prefix(1);
    while (!word.empty() && word.back() == ',')
        word.remove_suffix(1);
    info.codec = std::string(word);

    size_t start = 0;
    for (;;) {
        size_t comma = rest.find(',', start);
        std::string_view part =
            trim(rest.substr(start, comma == std::string_view::npos ? rest.npos : comma - start));
        // Hexadecimal tags also contain an "x". Those that open a part are skipped here, and
        // others fail because the text before the "x" is not a plain number.
        if (size_t x = part.find('x'); x != part.npos && !part.starts_with("0x")) {
            auto width = parse_dimension(trim(part.substr(0, x)));
            auto height = parse_dimension(first_word(part.substr(x + 1)));
            // first_word has cut off what follows the height, such as "[SAR". Pairs with a side
            // below 16 are ignored, and a later pair that fits replaces an earlier one.
            if (width && height && *width >= 16 && *height >= 16)
                info.resolution = fmt::format("{}x{}", *width, *height);
        }
        if (part.find("fps") != part.npos) {
            if (auto fps = tessil::parse_float(first_word(part)))
                info.fps = *fps;
        }
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
}

ErrorOr<ProbeReport> read_probe_output(const std::string& path, const FfmpegOutput& output) {
    // A time-out is the only failure reported. The exit status is not consulted, because ffmpeg
    // without an output file exits with an error even after printing all the facts.
    if (output.timed_out)
        return Error::formatted("ffmpeg probe timed out for {}", path);
    ProbeReport report{parse_video_banner(output.error_stream), {}};
    // Each line that is not blank overwrites the one before, so the last one remains.
    for (std::string_view line : banner_lines(output.error_stream))
        if (!trim(line).empty())
            report.last_line = std::string(trim(line));
    return report;
}

ErrorOr<FfmpegRun> probe_run(const std::string& path) {
    if (!is_valid_utf8(path))
        return Error("Invalid video path");
    return FfmpegRun{{"-i", TRY(ffmpeg_input_argument(path))}, kProbeTimeout};
}

} // namespace

// "00:01:30.50" gives 0 + 60 + 30.5 = 90.5. Text without exactly three parts, such as "N/A" or
// "01:30", gives 0, and a part that is not a number counts as 0.
double parse_hms_seconds(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == text.npos ? text.npos : colon - start));
        if (colon == text.npos)
            break;
        start = colon + 1;
    }
    if (parts.size() != 3)
        return 0;
    auto number = [](std::string_view part) { return tessil::parse_float(part).value_or(0); };
    return number(parts[0]) * 3600 + number(parts[1]) * 60 + number(parts[2]);
}

VideoInfo parse_video_banner(std::string_view error_stream) {
    constexpr std::string_view kInput = "Input #0, ";
    constexpr std::string_view kFrom = ", from '";
    constexpr std::string_view kDuration = "Duration:";
    constexpr std::string_view kVideo = "Video:";

    VideoInfo info;
    // Only the first line with "Video:" is read, so a later stream such as cover art cannot
    // replace the main one's facts.
    bool stream_read = false;
    for (std::string_view raw : banner_lines(error_stream)) {
        std::string_view line = trim(raw);
        // "Input #0, mov,mp4, from 'a.mp4':" gives "mov,mp4". The name itself contains commas, so
        // it is cut at ", from '" instead.
        if (info.format == kUnknownText && line.starts_with(kInput)) {
            std::string_view after = line.substr(kInput.size());
            if (size_t from = after.find(kFrom); from != after.npos)
                info.format = std::string(trim(after.substr(0, from)));
        }
        if (size_t at = line.find(kDuration); at != line.npos) {
            std::string_view span = line.substr(at);
            // Cutting at the first comma drops the start time and bitrate: "Duration: 00:01:30.50,
            // start: 0.0" leaves "Duration: 00:01:30.50". The loop then removes the label, and
            // 90.5 is stored. A later line with the label overwrites the value.
            span = span.substr(0, span.find(','));
            std::string value;
            for (size_t i = 0; i < span.size();) {
                if (span.substr(i).starts_with(kDuration)) {
                    i += kDuration.size();
                    continue;
                }
                value += span[i++];
            }
            info.duration = parse_hms_seconds(trim(value));
        }
        if (!stream_read) {
            if (size_t at = line.find(kVideo); at != line.npos) {
                stream_read = true;
                read_stream_line(line.substr(at + kVideo.size()), info);
            }
        }
    }
    return info;
}

tessil::Task<ErrorOr<ProbeReport>> probe_video_report(std::string path) {
    // What ffmpeg makes of a file it cannot open: a banner without facts.
    if (is_valid_utf8(path) && check_regular_file_path(path).is_error())
        co_return ProbeReport{};
    // A path that is not UTF-8 gets past the check above on purpose of its first condition and
    // becomes an error here, while a file that cannot be opened has already returned an empty
    // report.
    FfmpegRun run = CO_TRY(probe_run(path));
    auto running = run_ffmpeg_sidecar(std::move(run));
    auto ran = co_await std::move(running);
    if (ran.is_error())
        co_return ran.release_error();
    co_return read_probe_output(path, ran.value());
}

tessil::Task<ErrorOr<VideoInfo>> probe_video_with_ffmpeg(std::string path) {
    auto probing = probe_video_report(std::move(path));
    auto probed = co_await std::move(probing);
    if (probed.is_error())
        co_return probed.release_error();
    co_return probed.release_value().info;
}

// Returns none when the path has no row, and an error when the lock, the query or a column's type
// fails. `reader` is declared before `statement`, so the lock is held until the statement is gone.
ErrorOr<std::optional<CachedVideoFacts>> lookup_cached_video_info(CatalogueDb& db,
                                                                  std::string_view path) {
    auto reader = TRY(db.reader->lock_or(kDbLockPoisoned));
    auto statement = TRY(reader->prepare_cached(kSelectVideoFacts));
    TRY(statement.bind_text(1, path));
    if (!TRY(statement.step()))
        return std::optional<CachedVideoFacts>();
    auto wrong_type = [&](int index) {
        return Error::formatted("Invalid column type at index: {}, name: {}", index,
                                statement.column_name(index));
    };
    CachedVideoFacts facts;
    // SQLite types each value rather than the column, so a whole number may be stored as an
    // integer: 90 is read as 90.0. NULL is refused.
    switch (statement.column_type(0)) {
    case SQLITE_FLOAT:
        facts.duration = statement.column_double(0);
        break;
    case SQLITE_INTEGER:
        facts.duration = static_cast<double>(statement.column_int64(0));
        break;
    default:
        return wrong_type(0);
    }
    for (int index : {1, 2}) {
        if (statement.column_type(index) != SQLITE_TEXT)
            return wrong_type(index);
        // The view belongs to the statement, so the text is checked and then copied into `facts`
        // before the statement goes away.
        std::string_view text = statement.column_text(index);
        if (!is_valid_utf8(text))
            return Error::formatted("Invalid UTF-8 text at index: {}, name: {}", index,
                                    statement.column_name(index));
        (index == 1 ? facts.resolution : facts.codec) = std::string(text);
    }
    return std::optional<CachedVideoFacts>(std::move(facts));
}

} // namespace pairwick
