// The stage for other files, in two questions.
// 1. Audio files printed per second by the stage (digest, full-content split, one bounded 16 kHz
//    mono decode per file with the stage's parallelism, print, catalogue write) against the bare
//    `ffmpeg -ac 1 -ar 16000 -f s16le -t 30` decode of the same files run by xargs with as many
//    at once. The files are 3-minute MP3s, each with tags of its own.
// 2. Other files digested per second by the stage's digest job against `b3sum` of the same files.
// Each figure is the best of three alternated rounds. Run it as it is and under `taskset -c 0,1`.
// Usage: bench_other_files [audio files, default 32] [other files, default 800]
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_photos.h"
#include "db/catalogue_db.h"
#include "platform/app_folders.h"
#include "scanner/other_file_digests.h"
#include "scanner/other_files_stage.h"
#include "scanner/video_stage.h"
#include "support/bench_support.h"
#include "tessil/runtime.h"

using namespace pairwick;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::load_average;
using bench::NullSink;
using bench::seconds_since;

// Four 3-minute recordings, then `count` MP3s of them that differ in their tags (and so in every
// digest), as the same song in several collections does.
std::vector<std::string> make_audio(const fs::path& folder, size_t count) {
    fs::create_directories(folder);
    const char* sources[] = {
        "aevalsrc=0.4*sin(2*PI*440*t)*(0.55+0.45*sin(2*PI*1.3*t))+0.1*sin(2*PI*97*t):s=44100",
        "aevalsrc=0.4*sin(2*PI*330*t)*(0.5+0.5*sin(2*PI*0.7*t))+0.05*random(0):s=44100",
        "aevalsrc=0.3*sin(2*PI*523*t)*abs(sin(2*PI*0.4*t))+0.2*sin(2*PI*131*t):s=44100",
        "aevalsrc=0.5*sin(2*PI*262*t+3*sin(2*PI*2*t))*(0.6+0.4*sin(2*PI*0.9*t)):s=44100",
    };
    std::vector<std::string> bases;
    for (size_t b = 0; b < 4; ++b) {
        const fs::path base = folder / fmt::format("base{}.mp3", b);
        if (!fs::exists(base))
            bench::run_or_exit(fmt::format(
                "/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i '{}' -t 180 "
                "-ac 2 -c:a libmp3lame -b:a 192k '{}.part.mp3' && mv '{}.part.mp3' '{}'",
                sources[b], base.string(), base.string(), base.string()));
        bases.push_back(base.string());
    }
    std::vector<std::string> files;
    for (size_t i = 0; i < count; ++i) {
        const fs::path file = folder / fmt::format("song{:03}.mp3", i);
        if (!fs::exists(file))
            bench::run_or_exit(fmt::format(
                "/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -y -i '{}' -c copy "
                "-metadata title='Song {}' -metadata album='Collection {}' '{}.part.mp3' && "
                "mv '{}.part.mp3' '{}'",
                bases[i % 4], i, i / 4, file.string(), file.string(), file.string()));
        files.push_back(file.string());
    }
    return files;
}

// `count` files of 4 KiB to 2 MiB of pseudo-random bytes: texts, archives, office files.
std::vector<std::string> make_others(const fs::path& folder, size_t count) {
    fs::create_directories(folder);
    const size_t sizes[] = {4 << 10, 32 << 10, 256 << 10, 2 << 20};
    std::vector<std::string> files;
    std::vector<char> bytes;
    uint64_t state = 88172645463325252ull;
    for (size_t i = 0; i < count; ++i) {
        const fs::path file = folder / fmt::format("file{:04}.bin", i);
        const size_t size = sizes[i % 4];
        if (!fs::exists(file) || fs::file_size(file) != size) {
            bytes.resize(size);
            for (char& byte : bytes) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                byte = static_cast<char>(state);
            }
            std::ofstream(file, std::ios::binary).write(bytes.data(), bytes.size());
        }
        files.push_back(file.string());
    }
    return files;
}

double stage_seconds(const std::vector<std::string>& files, const fs::path& data) {
    fs::remove_all(data);
    fs::create_directories(data);
    auto db = open_catalogue((data / kCatalogueFileName).string()).release_value();
    NullSink sink;
    StageInput input{files,
                     &sink,
                     nullptr,
                     std::make_shared<std::atomic<uint64_t>>(0),
                     files.size(),
                     std::make_shared<std::atomic<bool>>(false),
                     db};
    const auto start = Clock::now();
    auto rows = tessil::block_on(run_other_files_stage(std::move(input)));
    const double took = seconds_since(start);
    size_t printed = 0;
    if (!rows.is_error())
        for (const CatalogueRow& row : rows.value())
            printed += row.phash && row.phash->starts_with("afp:");
    if (printed != files.size())
        std::printf("only %zu of %zu files got a print\n", printed, files.size());
    return took;
}

// The same decodes (16 kHz mono s16le, the first 30 s, into files of the temporary folder) by
// xargs, `parallel` at a time.
double bare_decode_seconds(const std::vector<std::string>& files, const fs::path& out,
                           size_t parallel) {
    fs::create_directories(out);
    const fs::path list = out / "decodes.txt";
    {
        std::ofstream lines(list);
        for (size_t i = 0; i < files.size(); ++i)
            lines << fmt::format("-i '{}' -ac 1 -ar 16000 -f s16le -t 30 -y '{}'\n", files[i],
                                 (out / fmt::format("decode{}.pcm", i)).string());
    }
    const auto start = Clock::now();
    bench::run_or_exit(fmt::format("/usr/bin/xargs -P {} -L 1 /usr/bin/ffmpeg -nostdin "
                                   "-hide_banner -loglevel error < '{}'",
                                   parallel, list.string()));
    const double took = seconds_since(start);
    fs::remove_all(out);
    return took;
}

double digest_seconds(const std::vector<std::string>& files) {
    NullSink sink;
    std::atomic<bool> cancel{false};
    const ItemProgressReporter progress{&sink, std::make_shared<std::atomic<uint64_t>>(0),
                                        files.size()};
    const auto start = Clock::now();
    const auto digests = hash_other_files(files, cancel, progress);
    const double took = seconds_since(start);
    if (digests.size() != files.size() || digests.back().digest.size() != 67)
        std::printf("the digest job missed files\n");
    return took;
}

double b3sum_seconds(const fs::path& folder, const fs::path& list) {
    const auto start = Clock::now();
    bench::run_or_exit(fmt::format("cd '{}' && /usr/bin/xargs /usr/bin/b3sum --no-names < '{}' "
                                   "> /dev/null",
                                   folder.string(), list.string()));
    return seconds_since(start);
}

} // namespace

int main(int argc, char** argv) {
    const size_t audio_count = argc > 1 ? std::stoul(argv[1]) : 32;
    const size_t other_count = argc > 2 ? std::stoul(argv[2]) : 800;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const fs::path work = fs::path(PAIRWICK_BINARY_DIR) / "bench-other-files";
    fs::create_directories(work / "tmp");
    ::setenv("TMPDIR", (work / "tmp").c_str(), 1);

    const size_t cores = available_core_count();
    const size_t permits = audio_print_permits(cores);
    const std::vector<std::string> audio = make_audio(work / "audio", audio_count);
    const std::vector<std::string> others = make_others(work / "others", other_count);
    std::printf("cores %zu (affinity), %zu prints at once; load average %s\n", cores, permits,
                load_average().c_str());

    double stage = 1e300, bare = 1e300;
    for (int round = 0; round < 3; ++round) {
        bare = std::min(bare, bare_decode_seconds(audio, temp_dir().value() / "bare", permits));
        stage = std::min(stage, stage_seconds(audio, work / "data"));
    }
    std::printf("audio  %zu MP3s of 180 s: stage %.2f s = %.1f files/s; bare decode %.2f s = "
                "%.1f files/s; ratio %.2f\n",
                audio.size(), stage, static_cast<double>(audio.size()) / stage, bare,
                static_cast<double>(audio.size()) / bare, stage / bare);

    const fs::path list = work / "others.txt";
    {
        std::ofstream lines(list);
        for (const std::string& file : others)
            lines << fs::path(file).filename().string() << "\n";
    }
    uint64_t bytes = 0;
    for (const std::string& file : others)
        bytes += fs::file_size(file);
    double ours = 1e300, b3sum = 1e300;
    for (int round = 0; round < 3; ++round) {
        b3sum = std::min(b3sum, b3sum_seconds(work / "others", list));
        ours = std::min(ours, digest_seconds(others));
    }
    std::printf("others %zu files, %.0f MiB: digest job %.3f s = %.0f files/s; b3sum %.3f s = "
                "%.0f files/s; ratio %.2f\n",
                others.size(), static_cast<double>(bytes) / (1 << 20), ours,
                static_cast<double>(others.size()) / ours, b3sum,
                static_cast<double>(others.size()) / b3sum, ours / b3sum);
    std::printf("load average after: %s\n", load_average().c_str());
    return 0;
}
