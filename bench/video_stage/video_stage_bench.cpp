// Videos per minute through the scan's video stage (probe, digest, four frame grabs, frame
// analysis, catalogue write) for a 1080p H.264 and a 4K HEVC fixture, against the bare cost of
// the same four grabs per video run by a shell loop (xargs) with the stage's grab parallelism
// (FrameJobSlots), each the best of two alternated rounds. Run it as it is and under
// `taskset -c 0,1` for two cores.
// Usage: bench_video_stage [videos per fixture, default 8] [--thumb]
// (--thumb: the tiny stand-in model instead of the SigLIP-base-shaped one).
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_photos.h"
#include "db/catalogue_db.h"
#include "ipc/event_sink.h"
#include "onnx_engine/siglip_engine.h"
#include "platform/app_folders.h"
#include "scanner/video_stage.h"
#include "support/bench_support.h"
#include "tessil/runtime.h"
#include "video/sample_frames.h"
#include "video/video_probe.h"

using namespace pairwick;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::NullSink;
using bench::seconds_since;

struct Fixture {
    const char* name;
    const char* source;
    const char* codec_args;
    int seconds;
};

// One encoded clip, then `count` copies of it (distinct files, the same content).
std::vector<std::string> make_fixture(const fs::path& folder, const Fixture& fixture,
                                      size_t count) {
    fs::create_directories(folder);
    const fs::path first = folder / fmt::format("{}_0.mp4", fixture.name);
    if (!fs::exists(first))
        bench::run_or_exit(fmt::format(
            "/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i {} -t {} {} "
            "-pix_fmt yuv420p '{}.part.mp4' && mv '{}.part.mp4' '{}'",
            fixture.source, fixture.seconds, fixture.codec_args, first.string(), first.string(),
            first.string()));
    std::vector<std::string> videos{first.string()};
    for (size_t i = 1; i < count; ++i) {
        const fs::path copy = folder / fmt::format("{}_{}.mp4", fixture.name, i);
        if (!fs::exists(copy))
            fs::copy_file(first, copy);
        videos.push_back(copy.string());
    }
    return videos;
}

double stage_seconds(const std::vector<std::string>& videos, std::shared_ptr<SiglipEngine> engine,
                     std::shared_ptr<CatalogueDb> db) {
    NullSink sink;
    StageInput input{videos,
                     &sink,
                     std::move(engine),
                     std::make_shared<std::atomic<uint64_t>>(0),
                     videos.size(),
                     std::make_shared<std::atomic<bool>>(false),
                     std::move(db)};
    const auto start = Clock::now();
    std::vector<CatalogueRow> rows = tessil::block_on(run_video_stage(std::move(input))).rows;
    const double took = seconds_since(start);
    size_t embedded = 0;
    for (const CatalogueRow& row : rows)
        embedded += row.vectors && row.vectors->size() == 4;
    if (embedded != videos.size())
        std::printf("only %zu of %zu videos got four frames\n", embedded, videos.size());
    return took;
}

// The same grabs (arguments from build_frame_grab_args) by xargs, `parallel` at a time.
double shell_loop_seconds(const std::vector<std::string>& videos, double duration,
                          const fs::path& out, size_t parallel) {
    fs::create_directories(out);
    const fs::path list = out / "grabs.txt";
    {
        std::ofstream lines(list);
        size_t n = 0;
        for (const std::string& video : videos)
            for (double point : kSamplePoints) {
                const std::string frame = (out / fmt::format("frame_{}.jpg", n++)).string();
                std::string line = "-nostdin";
                for (const std::string& arg : build_frame_grab_args(
                         video, frame, seek_text(duration * point), "scale=480:-2"))
                    line += " " + arg;
                lines << line << "\n";
            }
    }
    const auto start = Clock::now();
    bench::run_or_exit(fmt::format("/usr/bin/xargs -P {} -L 1 /usr/bin/ffmpeg -loglevel error "
                                   "< '{}'",
                                   parallel, list.string()));
    const double took = seconds_since(start);
    fs::remove_all(out);
    return took;
}

} // namespace

int main(int argc, char** argv) {
    const auto [count, thumb] = bench::stage_bench_args(argc, argv, 8);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const fs::path work = fs::path(PAIRWICK_BINARY_DIR) / "bench-video-stage";
    fs::create_directories(work / "tmp");
    ::setenv("TMPDIR", (work / "tmp").c_str(), 1);

    const fs::path model = thumb ? bench::thumb_model() : bench::benchmark_model();
    const size_t cores = available_core_count();
    const SiglipPoolSize size = size_siglip_pool(std::nullopt, std::nullopt, cores);
    auto engine = std::make_shared<SiglipEngine>(model, size.sessions, size.intra_threads, true);
    warm_up_siglip_pool(engine);

    const Fixture fixtures[] = {
        // A key frame a second, as cameras and phones write them.
        {"h264_1080p", "testsrc2=size=1920x1080:rate=30", "-c:v libx264 -preset veryfast -g 30",
         10},
        {"hevc_4k", "testsrc2=size=3840x2160:rate=30",
         "-c:v libx265 -preset ultrafast -x265-params keyint=30:log-level=error", 6},
    };
    const MemoryFigures memory = read_memory_figures();
    const size_t workers = video_worker_count(memory.available_bytes, cores);
    const size_t grabs_at_once = std::min(kFrameJobSlots, workers * kSamplePoints.size());
    std::printf("cores %zu (affinity), %zu video workers, %zu grabs at once; model %s, %zu "
                "sessions x %u threads\n",
                cores, workers, grabs_at_once, model.filename().c_str(), size.sessions,
                size.intra_threads);
    for (const Fixture& fixture : fixtures) {
        const std::vector<std::string> videos = make_fixture(work / "media", fixture, count);
        auto db = open_catalogue(
                      (work / fmt::format("data-{}", fixture.name) / kCatalogueFileName).string())
                      .release_value();
        const double duration =
            tessil::block_on(probe_video_with_ffmpeg(videos.front())).release_value().duration;
        // Alternated and the best of each kept: the machine's other load varies meanwhile.
        double bare = 1e300, stage = 1e300;
        for (int round = 0; round < 2; ++round) {
            bare = std::min(
                bare, shell_loop_seconds(videos, duration, work / "shell-frames", grabs_at_once));
            stage = std::min(stage, stage_seconds(videos, engine, db));
        }
        std::printf("%-11s %zu videos of %.0f s: stage %.2f s = %.1f videos/min; shell loop of "
                    "the grabs %.2f s = %.1f videos/min; ratio %.2f\n",
                    fixture.name, videos.size(), duration, stage,
                    static_cast<double>(videos.size()) * 60 / stage, bare,
                    static_cast<double>(videos.size()) * 60 / bare, stage / bare);
    }
    return 0;
}
