// A move batch killed with SIGKILL on each of its system calls in turn, and at random moments,
// then the start-up replay: no file may be lost, damaged or left twice, whichever moment the kill
// hit. The replay itself is killed the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "db/catalogue_statements.h"
#include "fileops/file_journal.h"
#include "fileops/file_op_jobs.h"
#include "fileops/safe_move.h"
#include "support/child_process.h"
#include "support/temp_folder.h"

using namespace pairwick;
using namespace pairwick::testing;
namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 120;

std::string content_of(int i) {
    return std::string(48 * 1024 + i, static_cast<char>('a' + i % 26));
}
fs::path source_of(const fs::path& folder, int i) {
    return folder / ("photo-" + std::to_string(i) + ".jpg");
}

// The child: runs one move batch of every file in PW_MOVE_SOURCES to PW_MOVE_DEST.
int run_move_batch_child(const char* sources, const char* dest, const char* data) {
    auto db = open_catalogue((fs::path(data) / "vectors.db").string());
    if (db.is_error())
        return 2;
    std::vector<FileOpTarget> targets;
    std::vector<std::string> paths;
    for (int i = 0; i < kFiles; ++i) {
        paths.push_back(source_of(sources, i).string());
        targets.push_back({paths.back(), std::nullopt, std::nullopt});
    }
    auto batch = journal_begin_batch("move", paths, data);
    if (batch.is_error())
        return 3;
    move_job(targets, dest, batch.release_value(), *db.value());
    return 0;
}

// Created by the replay child just before it replays, so that the kill lands in the replay
// rather than in the process start.
constexpr std::string_view kReplayStarted = "replay.started";

// The child: one start-up replay of the journal in PW_REPLAY_DATA.
int run_replay_child(const fs::path& data) {
    write_file(data / kReplayStarted, "");
    replay_file_journal(data);
    return 0;
}

// The files of the traced batch: the second finds its name taken by a foreign file at the
// destination, the third shares the first one's final name.
const char* const kTracedNames[] = {"a.jpg", "b.jpg", "sub/a.jpg"};
constexpr std::string_view kForeignName = "b.jpg";

std::string traced_content_of(int i) {
    return std::string(40 * 1024 + i, static_cast<char>('k' + i));
}

// The child: begins a move batch of kTracedNames from PW_TRACED_SOURCES to PW_TRACED_DEST, then
// stops itself under its parent's trace, which resumes it and kills it on one system call.
int run_traced_move_batch_child(const fs::path& sources, const fs::path& dest,
                                const fs::path& data) {
    auto db = open_catalogue((data / "vectors.db").string());
    if (db.is_error())
        return 2;
    std::vector<FileOpTarget> targets;
    std::vector<std::string> paths;
    for (const char* name : kTracedNames) {
        paths.push_back((sources / name).string());
        targets.push_back({paths.back(), std::nullopt, std::nullopt});
    }
    auto batch = journal_begin_batch("move", paths, data);
    if (batch.is_error())
        return 3;
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
        return 4;
    raise(SIGSTOP);
    move_job(targets, dest, batch.release_value(), *db.value());
    return 0;
}

[[maybe_unused]] const bool kChildRan = [] {
    if (const char* sources = std::getenv("PW_TRACED_SOURCES"))
        _exit(run_traced_move_batch_child(sources, std::getenv("PW_TRACED_DEST"),
                                          std::getenv("PW_TRACED_DATA")));
    if (const char* sources = std::getenv("PW_MOVE_SOURCES"))
        _exit(run_move_batch_child(sources, std::getenv("PW_MOVE_DEST"),
                                   std::getenv("PW_MOVE_DATA")));
    if (const char* data = std::getenv("PW_REPLAY_DATA"))
        _exit(run_replay_child(data));
    return false;
}();

void kill_and_replay_many_times(const fs::path& source_volume, int rounds, int max_delay_us) {
    std::mt19937 random(20261216);
    for (int round = 0; round < rounds; ++round) {
        TempFolder sources(source_volume), dest, data;
        for (int i = 0; i < kFiles; ++i)
            write_file(source_of(sources.path(), i), content_of(i));

        pid_t child = spawn_self({"PW_MOVE_SOURCES=" + sources.path().string(),
                                  "PW_MOVE_DEST=" + dest.path().string(),
                                  "PW_MOVE_DATA=" + data.path().string()});
        // Aim the kill inside the batch: from its journal header on.
        for (int wait = 0; wait < 20000 && !fs::exists(data / kJournalFileName); ++wait)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % (max_delay_us)));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);

        ::testing::internal::CaptureStdout();
        replay_file_journal(data.path());
        const std::string replayed = ::testing::internal::GetCapturedStdout();
        if (std::getenv("PW_SHOW_ROUNDS"))
            fprintf(stderr, "round %d: %s", round,
                    replayed.empty() ? "nothing to restore\n" : replayed.c_str());

        EXPECT_FALSE(fs::exists(data / kJournalFileName));
        for (int i = 0; i < kFiles; ++i) {
            const fs::path source = source_of(sources.path(), i);
            const fs::path moved = dest.path() / source.filename();
            const bool here = fs::exists(source), there = fs::exists(moved);
            ASSERT_TRUE(here || there) << "lost " << source << " in round " << round;
            if (here) {
                EXPECT_EQ(read_file(source), content_of(i)) << source;
            }
            if (there) {
                EXPECT_EQ(read_file(moved), content_of(i)) << moved;
            }
            EXPECT_FALSE(here && there) << source << " at both places in round " << round;
            EXPECT_FALSE(fs::exists(fs::path(moved.string() + ".nx-part")))
                << "a temporary copy was left of " << source;
        }
    }
}

// Large enough that each copy back takes a while, so that kills land inside copies.
constexpr int kLargeFiles = 6;

std::string large_content_of(int i) {
    std::string content((8 << 20) + i, '\0');
    for (size_t at = 0; at < content.size(); ++at)
        content[at] = static_cast<char>((at * 131 + static_cast<size_t>(i)) % 251);
    return content;
}

dev_t device_of(const fs::path& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_dev;
}

// Moves every file of `sources` to `dest` under a journal that is never finished: the state a
// kill just after the last move leaves.
void move_without_finishing(const fs::path& sources, const fs::path& dest, const fs::path& data) {
    std::vector<std::string> paths;
    for (int i = 0; i < kLargeFiles; ++i)
        paths.push_back(source_of(sources, i).string());
    auto batch = journal_begin_batch("move", paths, data);
    ASSERT_FALSE(batch.is_error()) << batch.error().text();
    for (const auto& path : paths) {
        const fs::path destination = dest / fs::path(path).filename();
        batch.value().append_record({{"part", part_path_of(destination).string()}});
        auto moved = move_file_safely(path, destination);
        ASSERT_FALSE(moved.is_error()) << moved.error().text();
        ASSERT_EQ(moved.value(), MoveOutcome::Moved);
        batch.value().append_record({{"move", {path, destination.string()}}});
    }
}

// Starts a replay of `data` in a child and kills it a random moment into its run. False when
// the child ended on its own first.
bool kill_a_replay(const fs::path& data, std::mt19937& random, int max_delay_us) {
    fs::remove(data / kReplayStarted);
    pid_t child = spawn_self({"PW_REPLAY_DATA=" + data.string()});
    int status = 0;
    while (!fs::exists(data / kReplayStarted)) {
        if (waitpid(child, &status, WNOHANG) == child)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % max_delay_us));
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return WIFSIGNALED(status);
}

// Resumes a traced child stopped by its own SIGSTOP and kills it on entering its `kill_at`-th
// system call from there (counting from 1), before that call runs. Gives the numbers of the
// calls it entered; the last is the one it was killed on, unless it ended first.
struct TracedRun {
    std::vector<uint64_t> calls;
    bool killed{false};
};

TracedRun run_until_system_call(pid_t child, size_t kill_at) {
    TracedRun run;
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
        ADD_FAILURE() << "the traced child did not stop";
        return run;
    }
    ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    int deliver = 0;
    while (ptrace(PTRACE_SYSCALL, child, nullptr, deliver) == 0) {
        deliver = 0;
        if (waitpid(child, &status, 0) != child || WIFEXITED(status) || WIFSIGNALED(status))
            return run;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            deliver = WSTOPSIG(status) == SIGSTOP ? 0 : WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) <= 0 ||
            info.op != PTRACE_SYSCALL_INFO_ENTRY)
            continue;
        run.calls.push_back(info.entry.nr);
        if (run.calls.size() == kill_at) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            run.killed = true;
            return run;
        }
    }
    waitpid(child, &status, 0);
    return run;
}

// One traced batch killed on its `kill_at`-th system call, then the start-up replay: every file
// ends once, the moved ones back at their sources when the batch had not ended, and the
// foreign file is untouched.
// Gives the run.
// `before_replay`, when given, sees the data folder between the kill and the replay.
TracedRun
kill_batch_and_replay(const fs::path& source_volume, const fs::path& dest_volume, size_t kill_at,
                      const std::function<void(const fs::path& data)>& before_replay = nullptr) {
    // The catalogue and journal in memory: the kill points cost no syncs of their own.
    TempFolder sources(source_volume), dest(dest_volume), data("/dev/shm");
    for (int i = 0; i < 3; ++i)
        write_file(sources / kTracedNames[i], traced_content_of(i));
    write_file(dest / kForeignName, "theirs");

    pid_t child = spawn_self({"PW_TRACED_SOURCES=" + sources.path().string(),
                              "PW_TRACED_DEST=" + dest.path().string(),
                              "PW_TRACED_DATA=" + data.path().string()});
    TracedRun run = run_until_system_call(child, kill_at);
    const bool interrupted = fs::exists(data / kJournalFileName);
    if (before_replay)
        before_replay(data.path());
    ::testing::internal::CaptureStdout();
    replay_file_journal(data.path());
    (void)::testing::internal::GetCapturedStdout();

    const std::string where =
        " after kill point " + std::to_string(kill_at) +
        (run.calls.empty() ? std::string()
                           : " (system call " + std::to_string(run.calls.back()) + ")");
    EXPECT_FALSE(fs::exists(data / kJournalFileName)) << where;
    EXPECT_EQ(read_file(dest / kForeignName), "theirs") << where;
    // A file whose move completed before the kill went back; the one in flight stays where
    // the kill left it, at its source or, when it had left it, at its destination.
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i) {
        const fs::path source = sources / kTracedNames[i];
        if (interrupted && fs::exists(source)) {
            EXPECT_EQ(read_file(source), traced_content_of(i)) << source << where;
        } else {
            EXPECT_FALSE(fs::exists(source)) << source << where;
            expected.push_back(traced_content_of(i));
        }
    }
    EXPECT_LE(expected.size(), interrupted ? 1u : 3u) << where;
    // What stands at the destination: the foreign file and the files not at their sources;
    // never a temporary copy or a second copy.
    std::vector<std::string> contents;
    for (const auto& entry : fs::directory_iterator(dest.path()))
        if (entry.path().filename() != kForeignName)
            contents.push_back(read_file(entry.path()));
    std::sort(contents.begin(), contents.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(contents == expected) << contents.size() << " file(s) at the destination" << where;
    return run;
}

struct KillPointVolumes {
    const char* name;
    fs::path sources, dest;
};

void PrintTo(const KillPointVolumes& volumes, std::ostream* out) {
    *out << volumes.name;
}

class MoveBatchKillPoints : public ::testing::TestWithParam<KillPointVolumes> {};

} // namespace

// Kills the batch on every one of its system calls in turn, so that every state between two
// of them is met: between a part record and the rename, between placing a copy and removing
// its source, between a move and its move record, and all the others.
TEST_P(MoveBatchKillPoints, every_file_ends_once) {
    const KillPointVolumes& volumes = GetParam();
    // A run that is never killed counts the batch's calls.
    const TracedRun whole = kill_batch_and_replay(volumes.sources, volumes.dest, SIZE_MAX);
    ASSERT_FALSE(whole.killed);
    ASSERT_GT(whole.calls.size(), 20u);
    if (std::getenv("PW_SHOW_ROUNDS"))
        fprintf(stderr, "%zu kill points\n", whole.calls.size());
    for (size_t kill_at = 1; kill_at <= whole.calls.size(); ++kill_at) {
        const TracedRun run = kill_batch_and_replay(volumes.sources, volumes.dest, kill_at);
        ASSERT_TRUE(run.killed) << "kill point " << kill_at;
        if (::testing::Test::HasFailure())
            break;
    }
    // The kill points met the moves' renames and the sources' removals.
    EXPECT_NE(std::find(whole.calls.begin(), whole.calls.end(), SYS_renameat2), whole.calls.end());
    if (std::string_view(volumes.name) == "across_volumes") {
        EXPECT_NE(std::find(whole.calls.begin(), whole.calls.end(), SYS_unlink), whole.calls.end());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, MoveBatchKillPoints,
    ::testing::Values(KillPointVolumes{"within_one_volume", fs::temp_directory_path(),
                                       fs::temp_directory_path()},
                      // /dev/shm is a tmpfs; the system temp folder lies on the disk.
                      KillPointVolumes{"across_volumes", fs::temp_directory_path(), "/dev/shm"}),
    [](const auto& info) { return std::string(info.param.name); });

// Across volumes the copies are made, synced and renamed together and their sources go
// together, after their folder is synced: killed as the first of them goes, the journal already
// holds every one's part record and then every one's move record, in the order of the files,
// and the replay puts all three back.
TEST(MoveBatchKill, placed_copies_are_journalled_before_their_sources_go) {
    const fs::path sources = fs::temp_directory_path(), dest = "/dev/shm";
    const TracedRun whole = kill_batch_and_replay(sources, dest, SIZE_MAX);
    ASSERT_FALSE(whole.killed);
    const auto first_removal = std::find(whole.calls.begin(), whole.calls.end(), SYS_unlink);
    ASSERT_NE(first_removal, whole.calls.end());
    std::string journal;
    const TracedRun run = kill_batch_and_replay(
        sources, dest, static_cast<size_t>(first_removal - whole.calls.begin()) + 1,
        [&](const fs::path& data) { journal = read_file(data / kJournalFileName); });
    ASSERT_TRUE(run.killed);
    std::vector<std::string> keys;
    for (size_t at = 0, end; (end = journal.find('\n', at)) != std::string::npos; at = end + 1)
        keys.push_back(journal.substr(at, std::min<size_t>(8, end - at)));
    EXPECT_EQ(keys,
              (std::vector<std::string>{"{\"op\":\"m", "{\"part\":", "{\"part\":", "{\"part\":",
                                        "{\"move\":", "{\"move\":", "{\"move\":"}))
        << journal;
}

TEST(MoveBatchKill, nothing_is_lost_within_one_volume) {
    kill_and_replay_many_times(fs::temp_directory_path(), 8, 3'000);
}

TEST(MoveBatchKill, nothing_is_lost_across_volumes) {
    kill_and_replay_many_times("/dev/shm", 8, 400'000);
}

TEST(MoveBatchKill, replay_killed_at_any_point_is_finished_by_the_next_start) {
    std::vector<std::string> contents;
    for (int i = 0; i < kLargeFiles; ++i)
        contents.push_back(large_content_of(i));
    std::mt19937 random(20261217);
    for (int round = 0; round < 5; ++round) {
        TempFolder sources("/dev/shm"), dest, data;
        ASSERT_NE(device_of(sources.path()), device_of(dest.path()));
        for (int i = 0; i < kLargeFiles; ++i)
            write_file(source_of(sources.path(), i), contents[i]);
        move_without_finishing(sources.path(), dest.path(), data.path());
        ASSERT_TRUE(fs::exists(data / kJournalFileName));

        // Replays cut short one after another, each resuming what the last one left. A whole
        // replay here takes a few hundred milliseconds, so the kills fall among its copies.
        int killed = 0;
        for (int attempt = 0; attempt < 4 && fs::exists(data / kJournalFileName); ++attempt)
            killed += kill_a_replay(data.path(), random, 60'000);
        ::testing::internal::CaptureStdout();
        replay_file_journal(data.path());
        const std::string replayed = ::testing::internal::GetCapturedStdout();
        if (std::getenv("PW_SHOW_ROUNDS"))
            fprintf(stderr, "round %d: %d replay(s) killed, then %s", round, killed,
                    replayed.empty() ? "nothing to restore\n" : replayed.c_str());

        EXPECT_FALSE(fs::exists(data / kJournalFileName));
        // Every file of the batch back at its source, once, and no temporary copy anywhere.
        EXPECT_EQ(std::distance(fs::directory_iterator(sources.path()), {}), kLargeFiles)
            << "round " << round;
        EXPECT_EQ(std::distance(fs::directory_iterator(dest.path()), {}), 0) << "round " << round;
        for (int i = 0; i < kLargeFiles; ++i) {
            const fs::path source = source_of(sources.path(), i);
            ASSERT_TRUE(fs::exists(source)) << source << " not restored in round " << round;
            EXPECT_TRUE(read_file(source) == contents[i]) << source << " in round " << round;
            const fs::path left = dest.path() / source.filename();
            if (fs::exists(left)) {
                EXPECT_TRUE(read_file(left) == contents[i]) << left << " in round " << round;
            }
        }
    }
}
