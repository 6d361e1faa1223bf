#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessil/result.h"
#include "tessil/runtime.h"

namespace pairwick {

// One bounded ffmpeg run: the arguments, passed one by one, and how long it may take.
struct FfmpegRun {
    std::vector<std::string> args;
    std::chrono::steady_clock::duration timeout{};
};

struct FfmpegOutput {
    // What ffmpeg wrote to its error stream, invalid UTF-8 replaced by U+FFFD, line ends as
    // written. A stream longer than twice kErrorStreamKeepBytes keeps only its two ends.
    std::string error_stream;
    // Exited with status 0.
    bool success{false};
    // The deadline ended the run (SIGKILL); never together with `success`.
    bool timed_out{false};
};

// How much of each end of the error stream a run keeps.
inline constexpr size_t kErrorStreamKeepBytes = 64 * 1024;

// The first and the last kErrorStreamKeepBytes of a byte stream; what lies between is counted
// and left out, so that a child printing progress for hours cannot fill our memory.
class BoundedErrorStream {
  public:
    void append(std::span<const uint8_t> bytes);
    // Each kept end decoded on its own (a character cut at an end becomes U+FFFD); when bytes
    // were left out, a line of its own says how many.
    std::string text() const;
    uint64_t total_bytes() const { return m_total; }

  private:
    std::string m_head;
    // A ring of the last bytes once the head is full; `m_tail_start` is its oldest byte.
    std::string m_tail;
    size_t m_tail_start{0};
    uint64_t m_total{0};
};

// Runs ffmpeg (the sidecar beside our executable, never PATH) to its end or its deadline. The
// child gets no descriptor of ours but its three standard ones (input and output /dev/null,
// error a pipe), is watched through a pidfd, is sent SIGKILL at the deadline and is always
// reaped before the run returns, so nothing of it outlives the run and no signal goes to a
// reaped pid. The waiting happens on the blocking pool; a caller that abandons the run leaves
// it to end by itself or at its deadline. Fails only when ffmpeg cannot be started or waited
// for, with that text.
tessil::Task<tessil::ErrorOr<FfmpegOutput>> run_ffmpeg_sidecar(FfmpegRun run);

// The same run, blocking the calling thread (not a runtime worker).
tessil::ErrorOr<FfmpegOutput> run_ffmpeg_blocking(const FfmpegRun& run);

// The input options of hardware-decoded inputs. Linux has no VideoToolbox: one decoding thread
// only.
void push_hwaccel_args(std::vector<std::string>& args);

// Accepts only an absolute path naming an existing regular file (links followed). Anything else
// is refused with the system's text of why it is no file to open ("No such file or directory
// (os error 2)", "Is a directory (os error 21)"; a relative path counts as missing), so that
// each caller answers what it answers for a file ffmpeg cannot open.
tessil::ErrorOr<void> check_regular_file_path(std::string_view path);

// A path as ffmpeg must be given it: "file:" in front, so that a name such as "concat:..." or
// "http:..." is never read as a protocol.
std::string ffmpeg_file_argument(std::string_view path);

// check_regular_file_path, then ffmpeg_file_argument.
tessil::ErrorOr<std::string> ffmpeg_input_argument(std::string_view path);

} // namespace pairwick
