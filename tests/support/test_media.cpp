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

void use_temp_folder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    ::setenv("TMPDIR", folder.c_str(), 1);
}

std::vector<std::string> sample_frame_files(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("nx_sample_"))
            names.push_back(entry.path().filename().string());
    return names;
}

} // namespace pairwick::testing
