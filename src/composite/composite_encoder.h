#pragma once

// The ffmpeg command lines of a mosaic and one encode attempt: a transcode slot, the spawned
// and registered encoder, and the wait for its first segment.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessil/result.h"
#include "tessil/runtime.h"

namespace pairwick {

inline constexpr std::chrono::milliseconds kRemuxFirstSegmentTimeout{8000};
inline constexpr std::chrono::milliseconds kEncodeFirstSegmentTimeout{30000};
inline constexpr std::chrono::seconds kSlotWaitLimit{15};

// Per-input lists are indexed by input position; an index beyond a list takes the default the
// field names.
struct CompositeEncodeInputs {
    // Absolute regular files, in cell order.
    std::vector<std::string> paths;
    std::string output_playlist;
    uint64_t cols{1};
    int32_t cell_h{0};
    // Beyond the list: cell_h; below 1: 1.
    std::vector<int32_t> widths;
    // Playing time from the seek point; beyond the list: the longest.
    std::vector<double> durations;
    std::string encoder{"libx264"};
    bool audio{false};
    // Beyond the list: false.
    std::vector<bool> has_audio;
    std::vector<bool> muted;
    double start_at{0};
    // Beyond the list: start_at.
    std::vector<double> seek_offsets;
    std::string fill{"black"};
};

// The full encode: every input scaled into its cell and stacked, the sound mixed, H.264 in
// two-second HLS segments.
std::vector<std::string> build_composite_ffmpeg_args(const CompositeEncodeInputs& inputs);

// The encode for a new mute mask over a complete cached mosaic: its video copied, only the
// sound mixed again.
std::vector<std::string> build_composite_remux_args(
    const std::string& cached_playlist, const std::vector<std::string>& paths,
    const std::string& output_playlist, const std::vector<double>& durations,
    const std::vector<bool>& has_audio, const std::vector<bool>& muted, double start_at);

using CompositeStopFlag = std::shared_ptr<std::atomic<bool>>;

struct CompositeEncodeAttempt {
    std::filesystem::path playlist;
    // The registry key, "comp:" included.
    std::string key;
    CompositeStopFlag stop_flag;
    std::vector<std::string> args;
    std::chrono::milliseconds first_segment_timeout{};
};

CompositeEncodeAttempt new_composite_encode_attempt(std::filesystem::path playlist, std::string key,
                                                    CompositeStopFlag stop_flag,
                                                    std::vector<std::string> args,
                                                    std::chrono::milliseconds timeout);

// Succeeds once the encoder has listed its first segment; it then goes on, registered with its
// permit. On an error nothing of the attempt is left running or registered.
tessil::Task<tessil::ErrorOr<void>> composite_encode_attempt(CompositeEncodeAttempt attempt);

} // namespace pairwick
