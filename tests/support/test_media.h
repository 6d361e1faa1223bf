#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pairwick::testing {

// Runs the system's ffmpeg quietly with `args` (after "-y"); ADD_FAILURE with its output when it
// fails. Media are made at test time, never committed.
void run_ffmpeg_tool(const std::vector<std::string>& args);

// A video of `seconds` seconds of lavfi `source` (for example "testsrc2=size=640x360") with a
// sine track, encoded with libx264 (ultrafast) into `path`.
void make_test_video(const std::string& path, const std::string& source, double seconds);

// `seconds` of the lavfi audio `source` (for example "sine" or "aevalsrc=...") as `path`,
// encoded as its extension says; `output_args` come before the path ("-ar", "16000", ...).
void make_test_audio(const std::string& path, const std::string& source, double seconds,
                     const std::vector<std::string>& output_args = {});

// A mono, amplitude-modulated tone whose loudness rises and falls `rate` times a second.
std::string swelling_tone(double rate, double pitch = 440);

// `text` spoken by espeak-ng into the WAV file `path`.
void make_speech(const std::string& path, const std::string& text);

// Creates `folder` and makes it TMPDIR, for the private temporary folder this process resolves
// later (once per process: each test runs in its own under ctest).
void use_temp_folder(const std::filesystem::path& folder);

// The names in `folder` that begin with `prefix`.
std::vector<std::string> files_with_prefix(const std::filesystem::path& folder,
                                           std::string_view prefix);

// The names in `folder` that begin with "nx_sample_" (sample frames left behind).
std::vector<std::string> sample_frame_files(const std::filesystem::path& folder);

} // namespace pairwick::testing
