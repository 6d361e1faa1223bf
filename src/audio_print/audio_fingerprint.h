#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessil/runtime.h"

namespace pairwick {

inline constexpr std::chrono::seconds kAudioDecodeTimeout{60};
// The decodes' temporary files begin with it; the exit clean-up removes any left by a crash.
inline constexpr std::string_view kAudioDecodePrefix = "nx_afp_";

struct AudioFingerprint {
    // "afp:" and hexadecimal digits.
    std::string print;
    // The whole input's seconds as ffmpeg reads them from the container; 0 when unknown.
    double duration{0};

    bool operator==(const AudioFingerprint&) const = default;
};

// What one print attempt gave: the print, or none; when none because the audio could not be
// decoded (rather than holding no print), why.
struct AudioPrintReport {
    std::optional<AudioFingerprint> print;
    std::optional<std::string> failure;
};

// ffmpeg's arguments for the decode of `input` into `output` (both as ffmpeg takes them): the
// first 30 s as 16 kHz mono signed 16-bit little-endian samples.
std::vector<std::string> build_audio_decode_args(std::string_view input, std::string_view output);

// The print of an audio file from one bounded ffmpeg decode into a private temporary file
// ("nx_afp_{uuid}.pcm"), and its duration. Nothing when the path is not UTF-8 or not a regular
// file (ffmpeg is then not started), when ffmpeg cannot be started, fails or outlives `timeout`,
// or when the decode holds no print (under 1.6 s, silence, a steady level). The decode, its read
// and the removal of its file happen in one blocking-pool job, so the file never outlives the
// job, whatever became of the run or of the awaiting task.
tessil::Task<std::optional<AudioFingerprint>>
audio_fingerprint(std::string path,
                  std::chrono::steady_clock::duration timeout = kAudioDecodeTimeout);
// The same with the reason of a failed decode.
tessil::Task<AudioPrintReport>
audio_fingerprint_report(std::string path,
                         std::chrono::steady_clock::duration timeout = kAudioDecodeTimeout);

} // namespace pairwick
