#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/catalogue_db.h"

namespace pairwick::testing {

// A stand-in ffmpeg for this process: a shell script that appends its arguments as one line to
// `log` and then runs `body` ("$REAL" is the real ffmpeg). The default body runs the real one.
class FfmpegWrapper {
  public:
    FfmpegWrapper(const std::filesystem::path& folder, const std::string& body = kRunReal);
    ~FfmpegWrapper();

    // The argument lines of every run so far.
    std::vector<std::string> runs() const;

    static constexpr char kRunReal[] = "exec \"$REAL\" \"$@\"";

  private:
    std::filesystem::path m_log;
    std::filesystem::path m_real;
};

// A clip encoded by the real ffmpeg: `seconds` of testsrc2 at 320x240 (or `video_source`),
// with a sine track unless `audio_args` is empty, `video_args` and `audio_args` the encoders.
void make_clip(const std::string& path, double seconds, const std::vector<std::string>& video_args,
               const std::vector<std::string>& audio_args = {"-c:a", "aac"},
               const std::string& video_source = "testsrc2=size=320x240:rate=25");

// A catalogue file in `folder` with one row per (path, codec, duration).
struct CataloguedVideo {
    std::string path;
    std::string codec;
    double duration{0};
};
std::shared_ptr<CatalogueDb> catalogue_with(const std::filesystem::path& folder,
                                            const std::vector<CataloguedVideo>& videos);

// Kills the process of every registered encoder and empties the registry, as the exit clean-up
// does: no encode of one test outlives it.
void kill_registered_encoders();

// The arguments of a small, fast HEVC encode.
inline const std::vector<std::string> kHevcArgs = {"-c:v",      "libx265",      "-preset",
                                                   "ultrafast", "-x265-params", "log-level=error"};

// The videos among `videos` whose HLS encode at the prewarm's width has run, in the order the
// encodes started.
std::vector<std::string> prewarm_encodes(const FfmpegWrapper& ffmpeg,
                                         const std::vector<std::string>& videos);

// The types of the top-level boxes of an ISO base media file, in order.
std::vector<std::string> top_level_boxes(const std::filesystem::path& file);

} // namespace pairwick::testing
