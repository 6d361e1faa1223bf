#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pairwick::testing {

// Runs the system's ffmpeg quietly with `args` (after "-y"); ADD_FAILURE with its output when it
// fails. Media are made at test time, never committed.
void run_ffmpeg_tool(const std::vector<std::string>& args);

// A video of `seconds` seconds of lavfi `source` (for example "testsrc2=size=640x360") with a
// sine track, encoded with libx264 (ultrafast) into `path`.
void make_test_video(const std::string& path, const std::string& source, double seconds);

// Creates `folder` and makes it TMPDIR, for the private temporary folder this process resolves
// later (once per process: each test runs in its own under ctest).
void use_temp_folder(const std::filesystem::path& folder);

// The names in `folder` that begin with "nx_sample_" (sample frames left behind).
std::vector<std::string> sample_frame_files(const std::filesystem::path& folder);

} // namespace pairwick::testing
