/*
 * Makes sample media by running ffmpeg and espeak-ng, and helps tests watch their temporary files.
 * The video and audio makers build argument lists that pass through run_ffmpeg_tool. A failing
 * tool marks the test as failed but does not stop it, so the caller goes on without a usable file.
 */
#include "support/test_media.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fmt/format.h>

#include "support/child_process.h"

namespace pairwick::testing {

void run_ffmpeg_tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramResult result = run_program(argv);
    if (result.status != 0)
        ADD_FAILURE() << "ffmpeg failed: " << result.output;
}

void make_test_video(const std::string& path, const std::string& source, double seconds) {
    // "-t" rather than a source's own duration option, which not every lavfi source has.
    run_ffmpeg_tool({"-f", "lavfi", "-i", source, "-f", "lavfi", "-i", "sine", "-t",
                     fmt::format("{}", seconds), "-c:v", "libx264", "-preset", "ultrafast",
                     "-pix_fmt", "yuv420p", "-c:a", "aac", path});
}

// ffmpeg applies options to the output named after them, so the path has to come last.
void make_test_audio(const std::string& path, const std::string& source, double seconds,
                     const std::vector<std::string>& output_args) {
    std::vector<std::string> args{"-f", "lavfi", "-i", source, "-t", fmt::format("{}", seconds)};
    args.insert(args.end(), output_args.begin(), output_args.end());
    args.push_back(path);
    run_ffmpeg_tool(args);
}

// The envelope 0.55 + 0.45 sin runs from 0.1 to 1.0. Halved, the peak level moves between 0.05 and
// 0.5, so the tone gets quiet but its envelope never reaches zero.
std::string swelling_tone(double rate, double pitch) {
    return fmt::format("aevalsrc=0.5*sin(2*PI*{}*t)*(0.55+0.45*sin(2*PI*{}*t)):s=16000", pitch,
                       rate);
}

void make_speech(const std::string& path, const std::string& text) {
    ProgramResult result = run_program({"/usr/bin/espeak-ng", "-w", path, text});
    if (result.status != 0)
        ADD_FAILURE() << "espeak-ng failed: " << result.output;
}

// An existing TMPDIR is overwritten. A TempFolder created later with the default parent also lands
// in this folder.
void use_temp_folder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    ::setenv("TMPDIR", folder.c_str(), 1);
}

// The names come in directory order, which is unspecified, so compare them without relying on it.
std::vector<std::string> files_with_prefix(const std::filesystem::path& folder,
                                           std::string_view prefix) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(prefix))
            names.push_back(entry.path().filename().string());
    return names;
}

std::vector<std::string> sample_frame_files(const std::filesystem::path& folder) {
    return files_with_prefix(folder, "nx_sample_");
}

} // namespace pairwick::testing
