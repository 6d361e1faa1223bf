// The HLS transcode of a 4K HEVC clip against the bare ffmpeg command of the same encode (the
// same arguments, started from a shell): the time to the first listed segment and the
// real-time factor (clip seconds per second of encoding), at width 480 and at full size, on
// every core and pinned to two (cores 0 and 1, inherited by ffmpeg). Each side is the best of
// alternated rounds, with a fresh stream folder every round.
// Usage: bench_hls_transcode [rounds, default 2] [clip seconds, default 6]
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/bench_support.h"
#include "support/encoder_timing.h"
#include "tessil/runtime.h"
#include "video/child_process_registry.h"
#include "video/child_reaper.h"
#include "video/ffmpeg_runner.h"
#include "video/hls_stream.h"

using namespace pairwick;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using bench::playlist_lists_segment;
using bench::run_or_exit;
using bench::seconds_since;
using bench::Timing;

// None when the start failed (under heavy load a full-size 4K encode can miss the first-segment
// limit; the start then says so).
std::optional<Timing> ours(const std::string& clip, const fs::path& root, int32_t width) {
    fs::remove_all(root);
    HlsContext context{root, "", nullptr, {}};
    const auto start = Clock::now();
    auto started = tessil::block_on(start_hls(context, clip, width));
    if (started.is_error()) {
        std::printf("  start_hls failed after %.2fs: %s\n", seconds_since(start),
                    started.error().text().c_str());
        return std::nullopt;
    }
    Timing timing;
    timing.first_segment = seconds_since(start);
    const std::string key = hls_stream_key(clip, width);
    for (;;) {
        {
            auto registry = child_registry_lock();
            RunningChild* entry = child_registry_get(registry, key);
            if (!entry || !child_is_alive(entry->child.get()))
                break;
        }
        std::this_thread::sleep_for(10ms);
    }
    timing.total = seconds_since(start);
    reap_finished_children();
    return timing;
}

// The same encode from a shell; the playlist is watched every 10 ms.
Timing bare(const std::string& clip, const fs::path& root, int32_t width) {
    fs::remove_all(root);
    fs::create_directories(root);
    const fs::path playlist = root / "stream.m3u8";
    std::string command = "exec /usr/bin/ffmpeg -nostdin";
    for (const std::string& arg :
         hls_encoder_args(ffmpeg_file_argument(clip), playlist.string(), width))
        command += fmt::format(" '{}'", arg);
    command += " </dev/null >/dev/null 2>&1";
    const auto start = Clock::now();
    Timing timing;
    std::thread encoder([&] {
        run_or_exit(command);
        timing.total = seconds_since(start);
    });
    while (!playlist_lists_segment(playlist))
        std::this_thread::sleep_for(10ms);
    timing.first_segment = seconds_since(start);
    encoder.join();
    return timing;
}

void pin_to(const std::vector<int>& cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int core : cores)
        CPU_SET(core, &set);
    // Every thread of ours, since the runtime's threads start the encoders and ffmpeg inherits
    // the mask of the thread that spawns it.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        if (sched_setaffinity(tid, sizeof set, &set) != 0) {
            std::perror("sched_setaffinity");
            std::exit(1);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    const double seconds = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 6;
    const fs::path folder = fs::temp_directory_path() / "pairwick-bench-hls";
    fs::create_directories(folder);
    const std::string clip = (folder / fmt::format("hevc_4k_{}s.mkv", seconds)).string();
    if (!fs::exists(clip))
        run_or_exit(fmt::format(
            "/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
            "testsrc2=size=3840x2160:rate=30 -f lavfi -i sine -t {} -c:v libx265 -preset "
            "ultrafast -x265-params log-level=error -c:a aac '{}.part.mkv' && mv '{}.part.mkv' "
            "'{}'",
            seconds, clip, clip, clip));

    std::vector<int> all_cores;
    for (unsigned core = 0; core < std::thread::hardware_concurrency(); ++core)
        all_cores.push_back(static_cast<int>(core));
    struct Setting {
        const char* name;
        std::vector<int> cores;
    };
    const Setting settings[] = {{"all cores", all_cores}, {"2 cores", {0, 1}}};

    std::printf("4K HEVC clip of %.0f s, %d rounds, best of each; load average before: %s\n",
                seconds, rounds, bench::load_average().c_str());
    std::printf("%-10s %-6s | %9s %9s %6s | %8s %8s %6s\n", "cores", "width", "ours 1st",
                "bare 1st", "ratio", "ours RTF", "bare RTF", "ratio");
    for (const Setting& setting : settings) {
        pin_to(setting.cores);
        for (int32_t width : {480, 0}) {
            Timing our_best, bare_best;
            bool failed = false;
            // Alternated, each side first every other round, so that a change of the machine's
            // load weighs on both.
            for (int round = 0; round < rounds; ++round) {
                if (round % 2 == 1)
                    bare_best.keep_best(bare(clip, folder / "bare", width));
                auto timing = ours(clip, folder / "ours", width);
                failed = failed || !timing;
                if (timing)
                    our_best.keep_best(*timing);
                if (round % 2 == 0)
                    bare_best.keep_best(bare(clip, folder / "bare", width));
            }
            if (failed && our_best.total > 1e8) {
                std::printf("%-10s %-6s | every start failed; bare: %.2fs to the first segment, "
                            "%.2fx real time\n",
                            setting.name, width == 0 ? "full" : "480", bare_best.first_segment,
                            seconds / bare_best.total);
                continue;
            }
            if (failed)
                std::printf("  (a start failed; the figures are of the rounds that did not)\n");
            std::printf("%-10s %-6s | %8.2fs %8.2fs %6.2f | %7.2fx %7.2fx %6.2f\n", setting.name,
                        width == 0 ? "full" : "480", our_best.first_segment,
                        bare_best.first_segment, our_best.first_segment / bare_best.first_segment,
                        seconds / our_best.total, seconds / bare_best.total,
                        our_best.total / bare_best.total);
            std::fflush(stdout);
        }
    }
    pin_to(all_cores);
    std::printf("ratio: ours / bare (time); RTF: clip seconds per second of encoding\n");
    std::printf("load average after: %s\n", bench::load_average().c_str());
    return 0;
}
