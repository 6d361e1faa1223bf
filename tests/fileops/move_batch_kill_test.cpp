// A move batch killed with SIGKILL at random moments, then the start-up replay: no file may be
// lost or damaged, whichever moment the kill hit. The replay itself is killed the same way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <signal.h>
#include <sys/stat.h>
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

[[maybe_unused]] const bool kChildRan = [] {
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
        int at_destination = 0;
        for (int i = 0; i < kFiles; ++i) {
            const fs::path source = source_of(sources.path(), i);
            const fs::path moved = dest.path() / source.filename();
            const bool here = fs::exists(source), there = fs::exists(moved);
            ASSERT_TRUE(here || there) << "lost " << source << " in round " << round;
            if (here)
                EXPECT_EQ(read_file(source), content_of(i)) << source;
            if (there) {
                EXPECT_EQ(read_file(moved), content_of(i)) << moved;
                ++at_destination;
            }
            EXPECT_FALSE(fs::exists(fs::path(moved.string() + ".nx-part")) && !here)
                << "a temporary copy was left as the only copy of " << source;
        }
        // A finished batch stays done. Otherwise only the file being moved at the kill may stand
        // at its destination (copied into place, source not yet removed); every file moved
        // before it was put back.
        EXPECT_TRUE(at_destination <= 1 || at_destination == kFiles)
            << at_destination << " files at the destination in round " << round;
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

} // namespace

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
        // Every file of the batch back at its source, and no temporary copy anywhere. Only a
        // kill between a move back's rename and its removal of the destination leaves that one
        // file whole at both places.
        EXPECT_EQ(std::distance(fs::directory_iterator(sources.path()), {}), kLargeFiles)
            << "round " << round;
        EXPECT_LE(std::distance(fs::directory_iterator(dest.path()), {}), 1) << "round " << round;
        for (int i = 0; i < kLargeFiles; ++i) {
            const fs::path source = source_of(sources.path(), i);
            ASSERT_TRUE(fs::exists(source)) << source << " not restored in round " << round;
            EXPECT_TRUE(read_file(source) == contents[i]) << source << " in round " << round;
            const fs::path left = dest.path() / source.filename();
            if (fs::exists(left))
                EXPECT_TRUE(read_file(left) == contents[i]) << left << " in round " << round;
        }
    }
}
