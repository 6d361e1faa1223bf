#include "audio_print/audio_fingerprint.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "audio_print/audio_print.h"
#include "files/file_reader.h"
#include "files/path_text.h"
#include "platform/app_folders.h"
#include "tessil/random.h"
#include "tessil/text.h"
#include "video/ffmpeg_runner.h"

namespace pairwick {

namespace fs = std::filesystem;

namespace {

// At most the first 30 s of the decode: ffmpeg stops there itself, and a longer file is not
// read further.
std::optional<std::vector<std::byte>> read_decode(const std::string& path) {
    auto file = FileReader::open(path);
    if (file.is_error())
        return std::nullopt;
    std::vector<std::byte> pcm(kMaxPrintPcmBytes);
    auto got = file.value().read_at(0, pcm);
    if (got.is_error())
        return std::nullopt;
    pcm.resize(got.value());
    return pcm;
}

// The last line ffmpeg wrote that is not blank: its reason for failing.
std::string last_line_of(std::string_view stream) {
    std::string_view last;
    while (!stream.empty()) {
        const size_t end = stream.find_first_of("\r\n");
        const std::string_view line = tessil::trim_ascii_space(stream.substr(0, end));
        if (!line.empty())
            last = line;
        if (end == std::string_view::npos)
            break;
        stream.remove_prefix(end + 1);
    }
    return last.empty() ? std::string("ffmpeg failed") : std::string(last);
}

AudioPrintReport failed(std::string reason) {
    return AudioPrintReport{std::nullopt, std::move(reason)};
}

AudioPrintReport fingerprint_file(const std::string& path,
                                  std::chrono::steady_clock::duration timeout) {
    if (!is_valid_utf8(path))
        return failed("path is not UTF-8");
    // An absolute regular file, given as "file:" + path: a name never reaches ffmpeg as a
    // protocol ("concat:", "http:") or a device.
    auto input = ffmpeg_input_argument(path);
    if (input.is_error())
        return failed(input.error().text());
    auto folder = temp_dir();
    if (folder.is_error())
        return failed(folder.error().text());
    const std::string decode =
        (folder.value() / fmt::format("{}{}.pcm", kAudioDecodePrefix, tessil::random_uuid()))
            .string();
    if (!is_valid_utf8(decode))
        return failed("temporary path is not UTF-8");

    auto ran = run_ffmpeg_blocking(
        FfmpegRun{build_audio_decode_args(input.value(), ffmpeg_file_argument(decode)), timeout});
    std::optional<std::vector<std::byte>> pcm;
    if (!ran.is_error() && ran.value().success)
        pcm = read_decode(decode);
    // The runner has reaped ffmpeg by now, so nothing writes the file after this. It goes on
    // every outcome: a rejected input, a run killed at its deadline and a failed wait may each
    // have left part of a decode.
    std::error_code ignored;
    fs::remove(decode, ignored);
    if (ran.is_error())
        return failed(ran.error().text());
    if (ran.value().timed_out)
        return failed("audio decode timed out");
    if (!ran.value().success)
        return failed(last_line_of(ran.value().error_stream));
    if (!pcm)
        return failed("the decoded samples could not be read");

    // Too short, silent or steady: no print, and nothing failed.
    const std::vector<float> energies = window_energies(*pcm);
    auto print = audio_print_of(energies);
    if (!print)
        return {};
    return AudioPrintReport{
        AudioFingerprint{std::move(*print), parse_ffmpeg_stream_info(ran.value().error_stream)},
        std::nullopt};
}

} // namespace

std::vector<std::string> build_audio_decode_args(std::string_view input, std::string_view output) {
    return {
        "-hide_banner", "-i", std::string(input), "-ac", "1", "-ar", "16000", "-f", "s16le", "-t",
        "30",           "-y", std::string(output)};
}

tessil::Task<AudioPrintReport>
audio_fingerprint_report(std::string path, std::chrono::steady_clock::duration timeout) {
    // The deadline counts from here, not from when a pool thread picks the job up.
    const auto started = std::chrono::steady_clock::now();
    auto job = tessil::run_blocking([path = std::move(path), timeout, started] {
        return fingerprint_file(path, timeout - (std::chrono::steady_clock::now() - started));
    });
    auto printed = co_await std::move(job);
    if (printed.is_error())
        co_return failed(printed.error().text());
    co_return printed.release_value();
}

tessil::Task<std::optional<AudioFingerprint>>
audio_fingerprint(std::string path, std::chrono::steady_clock::duration timeout) {
    auto printing = audio_fingerprint_report(std::move(path), timeout);
    AudioPrintReport report = co_await std::move(printing);
    co_return std::move(report.print);
}

} // namespace pairwick
