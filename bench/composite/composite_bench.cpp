// Mosaics of 4 and 9 cells of 1080p H.264 with mixed sound: the time to the first segment (the
// start's answer) and the real-time factor of the whole encode, against the bare ffmpeg command
// line our encoder runs (read from its /proc cmdline), started by hand on the same files. The
// pass runs on every core, then again pinned to two (taskset -c 0,1). Each side is the best of
// alternated rounds with a fresh cache.
// Usage: bench_composite [rounds, default 2] [seconds per clip, default 6]
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "composite/composite_stream.h"
#include "db/catalogue_statements.h"
#include "support/bench_support.h"
#include "support/encoder_timing.h"
#include "tessil/runtime.h"
#include "video/child_process_registry.h"
#include "video/playlist_probe.h"

using namespace pairwick;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

using bench::playlist_lists_segment;
using bench::run_or_exit;
using bench::seconds_since;
using bench::Timing;

std::vector<std::string> cmdline_of(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        args.push_back(text.substr(start, end - start));
    return args;
}

// Ours: the start command's run to its answer, then the encoder to its end.
Timing ours(const std::shared_ptr<CatalogueDb>& db, const std::vector<std::string>& clips,
            const fs::path& cache, std::vector<std::string>* encoder_args) {
    fs::remove_all(cache);
    CompositeContext context;
    context.db = db;
    context.cache_root = cache;
    CompositeRequest request;
    request.paths = clips;
    request.ars = std::vector<double>(clips.size(), 16.0 / 9.0);
    request.audio = true;
    Timing timing;
    const auto start = Clock::now();
    auto reply = tessil::block_on(run_composite_stream(context, request));
    timing.first_segment = seconds_since(start);
    if (reply.is_error()) {
        // A machine too busy for the first segment's limit: the row says so.
        std::printf("start failed: %s\n", reply.error().text().c_str());
        return Timing{};
    }
    std::shared_ptr<SidecarChild> child;
    {
        auto registry = child_registry_lock();
        for (const auto& [key, entry] : *registry)
            if (is_mosaic_key(key) && child_is_alive(entry.child.get()))
                child = entry.child;
    }
    if (child) {
        *encoder_args = cmdline_of(child->pid());
        while (child_is_alive(child.get()))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    timing.total = seconds_since(start);
    return timing;
}

// The same command line, output elsewhere, spawned and watched by hand.
Timing bare(std::vector<std::string> args, const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path playlist = folder / "stream.m3u8";
    args.back() = playlist.string();
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Timing timing;
    const auto start = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "spawn failed: %s\n", argv[0]);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (timing.first_segment > 1e8 && playlist_lists_segment(playlist))
            timing.first_segment = seconds_since(start);
        if (done == pid)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    timing.total = seconds_since(start);
    return timing;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    const double seconds = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 6.0;
    const bool pinned = argc > 3 && std::string(argv[3]) == "--pinned";
    const fs::path folder = fs::temp_directory_path() / "pairwick-bench-composite";
    fs::create_directories(folder);
    const fs::path source = folder / fmt::format("source-{}.mp4", seconds);
    if (!fs::exists(source))
        run_or_exit(fmt::format(
            "/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
            "testsrc2=size=1920x1080:rate=30 -f lavfi -i sine -t {} -c:v libx264 -preset veryfast "
            "-pix_fmt yuv420p -c:a aac '{}.part.mp4' && mv '{}.part.mp4' '{}'",
            seconds, source.string(), source.string(), source.string()));

    std::printf("%s mosaic of 1080p H.264 clips of %.0f s, sound mixed; %u cores; load %s\n",
                pinned ? "pinned:" : "all cores:", seconds, bench::cores_available(),
                bench::load_average().c_str());
    std::printf("%5s %12s %12s %8s %10s %10s %8s\n", "cells", "first ours", "first bare", "ratio",
                "rtf ours", "rtf bare", "ratio");
    for (size_t cells : {4, 9}) {
        std::vector<std::string> clips;
        for (size_t i = 0; i < cells; ++i) {
            fs::path clip = folder / fmt::format("clip-{}-{}.mp4", seconds, i);
            if (!fs::exists(clip))
                fs::copy_file(source, clip);
            clips.push_back(clip.string());
        }
        // A scan has put the durations into the catalogue, as in the application.
        auto db = open_catalogue((folder / "vectors.db").string()).release_value();
        std::vector<CatalogueRow> rows;
        for (const std::string& clip : clips)
            rows.push_back(CatalogueRow{.path = clip, .duration = seconds});
        if (catalogue_upsert_batch(*db, std::span(rows)).is_error())
            return 1;
        Timing our_best, bare_best;
        for (int round = 0; round < rounds; ++round) {
            std::vector<std::string> args;
            our_best.keep_best(ours(db, clips, folder / "cache", &args));
            if (args.empty())
                continue;
            bare_best.keep_best(bare(args, folder / "bare"));
        }
        std::printf("%5zu %11.2fs %11.2fs %8.2f %9.2fx %9.2fx %8.2f\n", cells,
                    our_best.first_segment, bare_best.first_segment,
                    our_best.first_segment / bare_best.first_segment, seconds / our_best.total,
                    seconds / bare_best.total, bare_best.total / our_best.total);
        std::fflush(stdout);
    }
    if (!pinned) {
        // The same pass on two cores: a fresh process, so that every thread and child is pinned.
        std::string self = fs::read_symlink("/proc/self/exe").string();
        run_or_exit(fmt::format("taskset -c 0,1 '{}' {} {} --pinned", self, rounds, seconds));
    }
    fs::remove_all(folder / "cache");
    fs::remove_all(folder / "bare");
    return 0;
}
