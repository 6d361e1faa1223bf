/*
 * Turns decoded samples into a compact text print in two steps: window_energies reduces them to
 * one loudness value per window, and audio_print_of turns the changes between neighbouring values
 * into bits. Separately, parse_ffmpeg_stream_info takes the input's length from ffmpeg's text
 * output. The functions share no state.
 */
#include "audio_print/audio_print.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "tessil/text.h"
#include "video/video_probe.h"

namespace pairwick {

namespace {

constexpr float kKeepDirectionShare = 0.02f;

} // namespace

std::vector<float> window_energies(std::span<const std::byte> pcm) {
    constexpr size_t kWindowBytes = kPrintWindowSamples * 2;
    const size_t count = std::min(pcm.size() / kWindowBytes, kMaxPrintWindows);
    std::vector<float> energies;
    energies.reserve(count);
    for (size_t window = 0; window < count; ++window) {
        const std::byte* bytes = pcm.data() + window * kWindowBytes;
        double sum = 0;
        for (size_t i = 0; i < kPrintWindowSamples; ++i) {
            const auto low = static_cast<uint16_t>(bytes[2 * i]);
            const auto high = static_cast<uint16_t>(bytes[2 * i + 1]);
            // The cast to int16_t restores the sign: bytes 00 40 give 16384, so 0.5, and 00 80
            // give -32768, so -1.
            const double sample = static_cast<int16_t>(low | high << 8) / 32768.0;
            sum += sample * sample;
        }
        energies.push_back(static_cast<float>(std::sqrt(sum / kPrintWindowSamples)));
    }
    return energies;
}

std::optional<std::string> audio_print_of(std::span<const float> energies) {
    const size_t n = energies.size();
    if (n < kMinPrintWindows)
        return std::nullopt;
    float loudest = 0;
    for (float energy : energies)
        if (energy > loudest) // a NaN never wins
            loudest = energy;
    const float threshold = loudest * kKeepDirectionShare;

    // One bit per step, rounded up to whole bytes: 300 windows give 299 bits in 38 bytes, and the
    // 5 spare bits stay 0.
    std::vector<uint8_t> packed((n - 1 + 7) / 8, 0);
    bool previous = false;
    size_t ones = 0;
    for (size_t k = 0; k + 1 < n; ++k) {
        const float step = energies[k + 1] - energies[k];
        const bool small = std::fabs(step) < threshold;
        // The first step has no earlier direction, so a small one counts as 0. Energies 0.10,
        // 0.50, 0.495, 0.20 have a threshold of 0.01 and give 1, 1, 0: the middle step is small
        // and repeats the rise.
        const bool bit = k == 0 ? step > 0 && !small : (small ? previous : step > 0);
        if (bit) {
            packed[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
            ++ones;
        }
        previous = bit;
    }
    if (ones == 0 || ones == n - 1)
        return std::nullopt;

    std::string text = "afp:";
    text.reserve(4 + packed.size() * 2);
    for (uint8_t byte : packed)
        text += fmt::format("{:02x}", byte);
    return text;
}

double parse_ffmpeg_stream_info(std::string_view error_stream) {
    constexpr std::string_view kDuration = "Duration:";
    size_t start = 0;
    while (start <= error_stream.size()) {
        size_t end = error_stream.find('\n', start);
        std::string_view line =
            error_stream.substr(start, end == std::string_view::npos ? end : end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        line = tessil::trim_ascii_space(line);
        if (size_t at = line.find(kDuration); at != std::string_view::npos) {
            std::string_view value = line.substr(at + kDuration.size());
            // "00:03:25.50, start: 0.000000" is cut to "00:03:25.50"; without a comma the whole
            // rest of the line is kept.
            value = value.substr(0, value.find(','));
            return parse_hms_seconds(tessil::trim_ascii_space(value));
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return 0;
}

} // namespace pairwick
