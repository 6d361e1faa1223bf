// The single-video services against the bare ffmpeg commands run by hand on the same files:
// posters (seconds per video, a group's worth of videos asked at once, two grabs at a time
// through PosterSlots against xargs -P 2 of the same grab) and MP4 copies (seconds per GiB of a
// default-muxed 1080p H.264 file, the remux against the same ffmpeg command). Each side is the
// best of alternated rounds, with a fresh cache every round.
// Usage: bench_video_services [videos, default 16] [rounds, default 3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_photos.h"
#include "support/bench_support.h"
#include "tessil/runtime.h"
#include "video/ffmpeg_runner.h"
#include "video/playable_mp4.h"
#include "video/posters.h"
#include "video/sample_frames.h"

using namespace pairwick;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::run_or_exit;
using bench::seconds_since;

constexpr double kGiB = 1024.0 * 1024 * 1024;

// Encodes into a .part.mp4 name and renames it only after ffmpeg succeeds, so an interrupted
// encode is never taken for a finished clip by the exists test. A clip already there is reused
// whatever args says: after changing the arguments, delete the old file. The paths go into a shell
// command between single quotes, so they must not contain one.
fs::path make_clip(const fs::path& folder, const std::string& name, const std::string& args) {
    const fs::path clip = folder / name;
    if (!fs::exists(clip))
        run_or_exit(fmt::format("/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -y {} "
                                "'{}.part.mp4' && mv '{}.part.mp4' '{}'",
                                args, clip.string(), clip.string(), clip.string()));
    return clip;
}

// The single quotes keep an argument with spaces in one piece when xargs splits the line; {a, b c}
// becomes " 'a' 'b c'".
std::string quoted(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& arg : args)
        line += fmt::format(" '{}'", arg);
    return line;
}

// Clears the data folder before the clock starts, so no poster of an earlier round is there to be
// reused and the deletion is not timed.
double our_posters(const std::vector<std::string>& videos, const fs::path& data) {
    fs::remove_all(data);
    const auto start = Clock::now();
    std::vector<tessil::JoinHandle<tessil::ErrorOr<std::string>>> requests;
    // Every request is started before the first wait, so they compete for the poster slots;
    // waiting inside this loop would make one poster at a time.
    for (const std::string& video : videos)
        requests.push_back(tessil::spawn(make_video_poster(data, video)));
    // The outer result is the task's, the inner one the poster's. A failed poster ends the
    // benchmark: the command "false" fails, and run_or_exit then exits with status 1.
    for (auto& request : requests)
        if (request.wait().release_value().is_error())
            run_or_exit("false");
    return seconds_since(start);
}

// The same grab of each video, two at a time, by xargs.
double bare_posters(const std::vector<std::string>& videos, const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    // One line of ffmpeg arguments per video, which -L 1 turns into one ffmpeg process each. The
    // file is written and closed before the clock starts, so only xargs and its children are
    // timed.
    const fs::path lines = folder / "grabs";
    std::string text;
    for (size_t i = 0; i < videos.size(); ++i)
        text +=
            quoted(build_frame_grab_args(videos[i], (folder / fmt::format("{}.jpg", i)).string(),
                                         seek_text(kPosterSeconds), std::nullopt)) +
            "\n";
    FILE* out = std::fopen(lines.c_str(), "w");
    std::fputs(text.c_str(), out);
    std::fclose(out);
    const auto start = Clock::now();
    run_or_exit(fmt::format("/usr/bin/xargs -P {} -L 1 /usr/bin/ffmpeg -nostdin -loglevel error "
                            "< '{}'",
                            kPosterSlots, lines.string()));
    return seconds_since(start);
}

// The cache is emptied first, so that the call has to remux and not find the copy of the round
// before.
double our_copy(const std::string& video, const fs::path& cache) {
    fs::remove_all(cache);
    const auto start = Clock::now();
    if (!tessil::block_on(remux_to_cached_mp4(cache, video)))
        run_or_exit("false");
    return seconds_since(start);
}

// Stream copy of the first video track and, through the "?" in the map, the first audio track if
// there is one. The folder is made anew because ffmpeg does not create it.
double bare_copy(const std::string& video, const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    const auto start = Clock::now();
    run_or_exit(fmt::format("/usr/bin/ffmpeg -nostdin -loglevel error -y -i 'file:{}' -map 0:v:0 "
                            "-map '0:a:0?' -c copy -movflags +faststart '{}/copy.mp4'",
                            video, folder.string()));
    return seconds_since(start);
}

} // namespace

int main(int argc, char** argv) {
    const size_t count = argc > 1 ? std::stoul(argv[1]) : 16;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
    const fs::path folder = fs::path(PAIRWICK_BINARY_DIR) / "bench-data" / "video_services";
    fs::create_directories(folder);
    // Only this folder is deleted at the end; the source clips beside it stay for the next run.
    const fs::path work = folder / "work";

    const fs::path clip =
        make_clip(folder, "poster_source.mp4",
                  "-f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i sine "
                  "-t 10 -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac");
    std::vector<std::string> videos;
    // The copies have equal content but separate paths, so each request names a video of its own.
    for (size_t i = 0; i < count; ++i) {
        const fs::path copy = folder / fmt::format("poster_{}.mp4", i);
        if (!fs::exists(copy))
            fs::copy_file(clip, copy);
        videos.push_back(copy.string());
    }
    // Noise compresses badly, so a minute of it makes a file of about a GiB.
    const std::string big = make_clip(folder, "copy_source.mp4",
                                      "-f lavfi -i nullsrc=size=1920x1080:rate=30 -f lavfi -i sine "
                                      "-t 40 -vf noise=alls=40:allf=t -c:v libx264 -preset "
                                      "ultrafast -crf 12 -pix_fmt yuv420p -c:a aac")
                                .string();
    // Floating-point division keeps the fraction: 1,610,612,736 bytes give 1.5.
    const double gib = double(fs::file_size(big)) / kGiB;

    std::printf("load average before: %s\n", bench::load_average().c_str());
    double ours_poster = 1e9, bare_poster = 1e9, ours_copy = 1e9, bare_copy_s = 1e9;
    // Alternating the sides lets a change in machine load fall on both. Each minimum is kept by
    // itself, so the two times of a ratio may come from different rounds; 1e9 is merely a start
    // that a real time replaces.
    for (int round = 0; round < rounds; ++round) {
        ours_poster = std::min(ours_poster, our_posters(videos, work / "data"));
        bare_poster = std::min(bare_poster, bare_posters(videos, work / "bare"));
        ours_copy = std::min(ours_copy, our_copy(big, work / "mp4"));
        bare_copy_s = std::min(bare_copy_s, bare_copy(big, work / "bare-mp4"));
    }
    fs::remove_all(work);
    // Wall time of the whole batch divided by the videos: 16 posters in 4 s print 0.25 s each,
    // although a single grab may take longer while others run beside it. A ratio below 1 means the
    // service was faster than bare ffmpeg.
    std::printf("posters: %zu videos of 10 s 1080p H.264, %zu at a time: %.3f s per video; bare "
                "ffmpeg by xargs -P %zu: %.3f s per video; ratio %.3f\n",
                count, kPosterSlots, ours_poster / double(count), kPosterSlots,
                bare_poster / double(count), ours_poster / bare_poster);
    std::printf("MP4 copy: %.2f GiB default-muxed 1080p H.264: %.2f s per GiB; bare ffmpeg: %.2f s "
                "per GiB; ratio %.3f\n",
                gib, ours_copy / gib, bare_copy_s / gib, ours_copy / bare_copy_s);
    std::printf("best of %d alternated rounds; load average after: %s\n", rounds,
                bench::load_average().c_str());
    return 0;
}
