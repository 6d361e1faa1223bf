// The print's pure core on synthetic envelopes and samples, and the duration line of ffmpeg.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "audio_print/audio_print.h"

namespace pairwick {
namespace {

// `count` windows alternating between two levels: every step changes direction.
std::vector<float> alternating(size_t count) {
    std::vector<float> energies;
    for (size_t i = 0; i < count; ++i)
        energies.push_back(i % 2 == 0 ? 0.1f : 0.5f);
    return energies;
}

std::vector<std::byte> pcm_of(const std::vector<int16_t>& samples) {
    std::vector<std::byte> bytes;
    for (int16_t sample : samples) {
        const auto value = static_cast<uint16_t>(sample);
        bytes.push_back(static_cast<std::byte>(value & 0xff));
        bytes.push_back(static_cast<std::byte>(value >> 8));
    }
    return bytes;
}

TEST(AudioPrint, energies_are_the_rms_of_whole_windows_of_little_endian_samples) {
    std::vector<int16_t> samples(kPrintWindowSamples, 16384);
    // A second window alternating -32768 and 32767, then a partial third window.
    for (size_t i = 0; i < kPrintWindowSamples; ++i)
        samples.push_back(i % 2 == 0 ? int16_t{-32768} : int16_t{32767});
    samples.resize(samples.size() + kPrintWindowSamples - 1, 32767);
    const std::vector<float> energies = window_energies(pcm_of(samples));
    ASSERT_EQ(energies.size(), 2u);
    EXPECT_FLOAT_EQ(energies[0], 0.5f);
    EXPECT_NEAR(energies[1], 1.0f, 1e-4);

    // 30 s and more give 300 windows.
    const std::vector<std::byte> long_decode((kMaxPrintWindows + 5) * kPrintWindowSamples * 2);
    EXPECT_EQ(window_energies(long_decode).size(), kMaxPrintWindows);
}

TEST(AudioPrint, prints_need_sixteen_windows_and_a_pattern) {
    struct Case {
        const char* what;
        std::vector<float> energies;
        std::optional<std::string> print;
    };
    std::vector<float> plateau;
    for (int i = 0; i < 40; ++i)
        plateau.push_back(i < 10 ? 0.05f * static_cast<float>(i) : 0.45f + (i % 2) * 0.005f);
    std::vector<float> kept;
    // Rise, fall by less than 2 % of the loudest (kept as a rise), then a real fall and a
    // steady level (kept as a fall).
    for (float e : {0.1f, 0.5f, 1.0f, 0.99f, 0.985f, 0.5f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f,
                    0.2f, 0.2f, 0.2f})
        kept.push_back(e);
    std::vector<float> small_first(16, 0.5f);
    small_first[1] = 0.505f; // below 2 % of 1.0: the first bit is 0
    small_first[2] = 1.0f;
    const Case cases[] = {
        {"15 windows", alternating(15), std::nullopt},
        // 15 bits 1,0,1,0,...: 0x55, then bits 8..14 with the top bit of the last byte 0.
        {"16 windows", alternating(16), "afp:5555"},
        {"17 windows", alternating(17), "afp:5555"},
        {"18 windows", alternating(18), "afp:555501"},
        {"digital silence", std::vector<float>(100, 0.0f), std::nullopt},
        {"a steady level", std::vector<float>(100, 0.3f), std::nullopt},
        {"a rise then a plateau", plateau, std::nullopt},
        {"small changes keep the direction", kept, "afp:0f00"},
        {"a small first step is a 0", small_first, "afp:0200"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(audio_print_of(c.energies), c.print) << c.what;
}

TEST(AudioPrint, thirty_seconds_give_80_characters_and_a_nan_never_is_the_loudest) {
    std::vector<float> energies = alternating(kMaxPrintWindows);
    auto print = audio_print_of(energies);
    ASSERT_TRUE(print);
    EXPECT_EQ(print->size(), 80u);
    EXPECT_EQ(print->substr(0, 6), "afp:55");
    // 299 bits: the last byte holds bits 296..298 only.
    EXPECT_EQ(print->substr(78), "05");

    // A NaN window compares false everywhere: it neither sets the threshold nor turns into a
    // rise.
    std::vector<float> with_nan = alternating(16);
    with_nan[3] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(audio_print_of(with_nan), "afp:5155");
}

TEST(AudioPrint, duration_comes_from_the_first_duration_line_only) {
    struct Case {
        const char* what;
        const char* text;
        double seconds;
    };
    const Case cases[] = {
        {"a song",
         "Input #0, mp3, from 'file:/m/a.mp3':\n  Duration: 00:03:00.05, start: "
         "0.025057, bitrate: 128 kb/s\n",
         180.05},
        {"crlf and blanks", "x\r\n   Duration:   01:00:01.5 , start: 0\r\n", 3601.5},
        {"no comma", "  Duration: 00:00:04.03", 4.03},
        {"not available", "  Duration: N/A, start: 0.000000, bitrate: N/A\n", 0},
        {"only the first line counts",
         "  Duration: N/A, bitrate: N/A\n  Duration: 00:00:10.00, start: 0\n", 0},
        {"two parts", "  Duration: 03:00.05, start: 0\n", 0},
        {"no duration", "Output #0, s16le, to 'file:/t/nx_afp_x.pcm':\n", 0},
        {"empty", "", 0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(parse_ffmpeg_stream_info(c.text), c.seconds) << c.what;
}

} // namespace
} // namespace pairwick
