/*
 * Checks how the bounded error buffer keeps and decodes text, how ffmpeg runs end, and how file
 * arguments are vetted. The helper run blocks on the sidecar task and hands back its FfmpegOutput,
 * while the thousand-run test spawns its jobs itself to have many going at once. A shell script
 * takes ffmpeg's place where the output or the exit status must be exact, and it has to be
 * installed before the run that uses it. Leaks are looked for in /proc, by listing this process's
 * children and by comparing counts of its open descriptors.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/temp_folder.h"
#include "support/test_media.h"
#include "tessil/runtime.h"
#include "video/ffmpeg_runner.h"
#include "video/sidecar.h"

namespace fs = std::filesystem;
namespace pairwick {
using namespace std::chrono_literals;

namespace {

// The span points into the caller's text and copies nothing, so that text must outlive it.
std::span<const uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Children of this process, zombies included, from /proc.
std::vector<pid_t> own_children() {
    std::vector<pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Process folders are named by their number alone; entries such as "self" or "meminfo" are
        // passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process may end between the listing and this read; its stat then yields no line and it
        // is skipped.
        if (!std::getline(stat, line))
            continue;
        // pid (comm) state ppid ...: comm may hold spaces, so read after the last ')'.
        auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0;
        // For "12 (a b) Z 7 1" the scan starts after the bracket and reads state Z and parent 7.
        // The state is read just to get past it, so a zombie counts like a running child.
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == ::getpid())
            children.push_back(std::stoi(name));
    }
    return children;
}

// The iterator holds a descriptor of its own while it counts, so the result includes that one too.
// It cancels out when two counts are compared, which is how the number is meant to be used.
size_t open_descriptor_count() {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A stand-in for ffmpeg: a shell script, made the "ffmpeg" sidecar of this test process.
fs::path install_fake_ffmpeg(const testing::TempFolder& folder, const std::string& body) {
    fs::path script = folder.path() / "fake-ffmpeg";
    testing::write_file(script, "#!/bin/sh\n" + body + "\n");
    // The script is started as a program, so it needs the execute bit.
    fs::permissions(script, fs::perms::owner_all);
    set_sidecar_path_for_testing("ffmpeg", script);
    return script;
}

FfmpegOutput run(std::vector<std::string> args, std::chrono::steady_clock::duration timeout) {
    auto result = tessil::block_on(run_ffmpeg_sidecar(FfmpegRun{std::move(args), timeout}));
    // ASSERT would need a function that returns void. After an error the caller gets a default
    // FfmpegOutput and goes on with its own checks.
    EXPECT_FALSE(result.is_error()) << result.error().text();
    return result.is_error() ? FfmpegOutput{} : result.release_value();
}

} // namespace

TEST(FfmpegRunner, error_stream_keeps_its_two_ends_and_decodes_leniently) {
    // With "ab" and the first byte of é this fills the head exactly: three bytes short, plus
    // three.
    const std::string head_fill(kErrorStreamKeepBytes - 3, 'h');
    const std::string middle(300000, 'm');
    // The second byte of é, this fill and "END\n" make 1 + (keep - 5) + 4 bytes, exactly the tail.
    // Left out are the other half of each é and the 300000 bytes between them, hence 300002 in the
    // expected text.
    const std::string tail_fill(kErrorStreamKeepBytes - 5, 't');
    struct Case {
        std::string name;
        std::vector<std::string> chunks;
        std::string expected;
    } cases[] = {
        {"empty", {}, ""},
        {"progress lines keep their ends",
         {"frame=  1\r", "frame=  2\r", "done\n"},
         "frame=  1\rframe=  2\rdone\n"},
        {"invalid bytes become U+FFFD, the rest stays",
         {"a\xff", "b\xc3", "\xa9"},
         "a\xEF\xBF\xBD"
         "b\xC3\xA9"},
        // é is cut by the head's end and again by the tail's start: each end decodes alone.
        {"only the ends of a long stream",
         {head_fill + "ab\xc3", "\xa9" + middle, "\xc3\xa9" + tail_fill + "END\n"},
         head_fill + "ab\xEF\xBF\xBD\n[300002 bytes of the error stream left out]\n\xEF\xBF\xBD" +
             tail_fill + "END\n"},
    };
    for (const Case& c : cases) {
        BoundedErrorStream stream;
        uint64_t total = 0;
        // Chunks may be cut inside a character: \xc3 and \xa9 arrive apart and must still read as
        // é, so decoding has to work on the joined bytes.
        for (const std::string& chunk : c.chunks) {
            stream.append(bytes_of(chunk));
            total += chunk.size();
        }
        EXPECT_EQ(stream.text(), c.expected) << c.name;
        // The total counts what was appended, including the bytes the text leaves out.
        EXPECT_EQ(stream.total_bytes(), total) << c.name;
    }
}

TEST(FfmpegRunner, a_hundred_megabytes_of_progress_stay_bounded) {
    testing::TempFolder folder;
    install_fake_ffmpeg(folder, "printf 'Duration: 00:00:01.00, start\\n' >&2\n"
                                "head -c 100000000 /dev/zero | tr '\\0' '\\r' >&2\n"
                                "printf 'last line\\n' >&2");
    FfmpegOutput output = run({}, 60s);
    EXPECT_TRUE(output.success);
    // The extra 100 bytes leave room for the line that tells how much was left out. Both kept ends
    // are plain ASCII here, so decoding does not lengthen them.
    EXPECT_LE(output.error_stream.size(), 2 * kErrorStreamKeepBytes + 100);
    EXPECT_TRUE(output.error_stream.starts_with("Duration: 00:00:01.00, start\n"));
    EXPECT_TRUE(output.error_stream.ends_with("\r\rlast line\n"));
}

TEST(FfmpegRunner, real_ffmpeg_without_an_output_fails_with_the_whole_banner) {
    testing::TempFolder folder;
    const std::string video = (folder.path() / "clip.mp4").string();
    testing::make_test_video(video, "testsrc2=size=320x240", 1);
    // No output file is named, so ffmpeg describes its input on the error stream and exits with a
    // failure. That is an output with success false, not an error of the runner.
    FfmpegOutput output = run({"-i", ffmpeg_file_argument(video)}, 30s);
    EXPECT_FALSE(output.success);
    EXPECT_FALSE(output.timed_out);
    EXPECT_NE(output.error_stream.find("Input #0, mov,mp4"), std::string::npos);
    EXPECT_NE(output.error_stream.find("Video: h264"), std::string::npos);
    EXPECT_NE(output.error_stream.find("At least one output file must be specified"),
              std::string::npos);
}

TEST(FfmpegRunner, a_quiet_success_and_the_exit_status) {
    testing::TempFolder folder;
    install_fake_ffmpeg(folder, "[ \"$1\" = fail ] && exit 3\nprintf out; exit 0");
    FfmpegOutput quiet = run({"ok"}, 60s);
    EXPECT_TRUE(quiet.success);
    EXPECT_EQ(quiet.error_stream, ""); // standard output never reaches the caller
    FfmpegOutput failed = run({"fail"}, 60s);
    EXPECT_FALSE(failed.success);
    EXPECT_FALSE(failed.timed_out);
}

TEST(FfmpegRunner, an_endless_run_is_killed_at_its_deadline_and_leaves_no_process) {
    const auto started = std::chrono::steady_clock::now();
    // This lavfi source has no duration and the null muxer writes no file, so nothing but the
    // deadline ends the run.
    FfmpegOutput output =
        run({"-f", "lavfi", "-i", "testsrc2=size=320x240", "-f", "null", "-"}, 1s);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_TRUE(output.timed_out);
    EXPECT_FALSE(output.success);
    // Asked without any waiting after the return: the killed child must already be reaped, since a
    // zombie would be listed too.
    EXPECT_EQ(own_children(), std::vector<pid_t>{});
    // Shown, not asserted (no timed assertions): the run returns right after its deadline.
    std::printf("endless run returned after %.3f s with a 1 s time-out\n", seconds);
}

// The slow script uses exec, so sleep takes over the shell's own process with SIGTERM still
// ignored. Killing that one process ends the run and leaves no grandchild behind.
TEST(FfmpegRunner, a_thousand_runs_many_timing_out_leave_no_zombie_and_no_descriptor) {
    testing::TempFolder folder;
    // "slow" outlives its time-out and ignores SIGTERM; the others end at once.
    install_fake_ffmpeg(folder, "trap '' TERM\n[ \"$1\" = slow ] && exec sleep 30\n"
                                "printf 'line\\r' >&2; exit 0");
    const size_t descriptors = open_descriptor_count();
    constexpr size_t kRuns = 1000, kAtOnce = 50;
    size_t timed_out = 0, succeeded = 0;
    // Twenty batches of 50; each is waited out before the next starts, so at most 50 of these runs
    // exist at once.
    for (size_t first = 0; first < kRuns; first += kAtOnce) {
        std::vector<tessil::JoinHandle<tessil::ErrorOr<FfmpegOutput>>> batch;
        for (size_t i = first; i < first + kAtOnce; ++i) {
            const bool slow = i % 3 == 0;
            batch.push_back(tessil::spawn(
                run_ffmpeg_sidecar(FfmpegRun{{slow ? "slow" : "quick"}, slow ? 20ms : 60s})));
        }
        for (auto& job : batch) {
            // Two results are nested here: the outer one tells whether the job could be joined,
            // the inner one whether ffmpeg could be run.
            auto result = job.wait();
            ASSERT_FALSE(result.is_error());
            ASSERT_FALSE(result.value().is_error()) << result.value().error().text();
            const FfmpegOutput& output = result.value().value();
            EXPECT_FALSE(output.success && output.timed_out);
            timed_out += output.timed_out;
            succeeded += output.success;
        }
    }
    // The slow runs are 0, 3, ... 999, which makes 334 of the thousand and leaves 666 quick ones.
    EXPECT_EQ(timed_out, 334u);
    EXPECT_EQ(succeeded, 666u);
    EXPECT_EQ(own_children(), std::vector<pid_t>{});
    EXPECT_EQ(open_descriptor_count(), descriptors);
}

TEST(FfmpegRunner, a_missing_ffmpeg_is_an_error_text) {
    set_sidecar_path_for_testing("ffmpeg", "/nonexistent/ffmpeg");
    auto result = tessil::block_on(run_ffmpeg_sidecar(FfmpegRun{{"-version"}, 5s}));
    // A program that cannot be started is an error, whereas one that starts and exits with a
    // failure gives an output.
    ASSERT_TRUE(result.is_error());
    EXPECT_NE(result.error().text().find("/nonexistent/ffmpeg"), std::string::npos);
}

TEST(FfmpegRunner, paths_reach_ffmpeg_only_as_absolute_regular_files_behind_file) {
    testing::TempFolder folder;
    // The name holds ffmpeg's concat prefix on purpose: behind "file:" ffmpeg takes the whole rest
    // as a path.
    const std::string file = (folder.path() / "concat:a.mp4").string();
    testing::write_file(file, "x");
    auto accepted = ffmpeg_input_argument(file);
    ASSERT_FALSE(accepted.is_error());
    EXPECT_EQ(accepted.value(), "file:" + file);
    ::mkfifo((folder.path() / "fifo").c_str(), 0600);
    const std::string missing = "No such file or directory (os error 2)";
    // Protocol strings and URLs are looked up as plain paths and so do not exist. The folder and
    // the fifo exist but are not regular files; opening a fifo to read could block until a writer
    // comes.
    for (auto [refused, why] : std::vector<std::pair<std::string, std::string>>{
             {"concat:/a|/b", missing},
             {"http://x/y.mp4", missing},
             {"a.mp4", missing},
             {folder.path().string(), "Is a directory (os error 21)"},
             {(folder.path() / "fifo").string(), "Invalid argument (os error 22)"},
             {file + ".missing", missing},
             {"", missing}})
        EXPECT_EQ(ffmpeg_input_argument(refused).error().text(), why) << refused;
    std::vector<std::string> args;
    push_hwaccel_args(args);
    EXPECT_EQ(args, (std::vector<std::string>{"-threads", "1"}));
}

} // namespace pairwick
