#pragma once

// The acoustic print of an audio file: whether its loudness rises or falls from one tenth of a
// second to the next over the first 30 seconds, one bit per step. The same recording in another
// format, bit rate or set of tags gives the same bits, or nearly.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pairwick {

inline constexpr size_t kPrintSampleRate = 16000;
// 0.1 s at 16 kHz.
inline constexpr size_t kPrintWindowSamples = 1600;
// 30 s.
inline constexpr size_t kMaxPrintWindows = 300;
// 1.6 s: the shortest input with a print (15 bits in 2 bytes).
inline constexpr size_t kMinPrintWindows = 16;
// The most of a decode a print reads: 300 windows of signed 16-bit samples.
inline constexpr size_t kMaxPrintPcmBytes = kMaxPrintWindows * kPrintWindowSamples * 2;

// The root mean square of each whole window of `pcm` (signed 16-bit little-endian samples, one
// channel) scaled to [-1, 1), in order, at most kMaxPrintWindows; a trailing partial window is
// dropped.
std::vector<float> window_energies(std::span<const std::byte> pcm);

// "afp:" and the lower-case hexadecimal bytes of the step bits of `energies` (bit k for the step
// from window k to k + 1, least significant bit first). A change smaller than 2 % of the loudest
// window keeps the previous direction. Nothing with fewer than kMinPrintWindows windows or when
// every bit is the same: silence, a steady tone and a rise to a plateau carry no pattern.
std::optional<std::string> audio_print_of(std::span<const float> energies);

// The seconds on the first line of ffmpeg's error stream that holds "Duration:" (the input's
// whole length as its container gives it); 0 when there is no such line or its value is not
// hours:minutes:seconds ("N/A").
double parse_ffmpeg_stream_info(std::string_view error_stream);

} // namespace pairwick
