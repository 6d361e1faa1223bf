// A move batch killed with SIGKILL at random moments, then the start-up replay: no file may be
// lost or damaged, whichever moment the kill hit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "db/catalogue_statements.h"
#include "fileops/file_journal.h"
#include "fileops/file_op_jobs.h"
#include "support/temp_folder.h"

extern char** environ;

using namespace pairwick;
using pairwick::testing::read_file;
using pairwick::testing::TempFolder;
using pairwick::testing::write_file;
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

[[maybe_unused]] const bool kChildRan = [] {
    if (const char* sources = std::getenv("PW_MOVE_SOURCES"))
        _exit(run_move_batch_child(sources, std::getenv("PW_MOVE_DEST"),
                                   std::getenv("PW_MOVE_DATA")));
    return false;
}();

pid_t start_child(const fs::path& sources, const fs::path& dest, const fs::path& data) {
    std::vector<std::string> env_text = {"PW_MOVE_SOURCES=" + sources.string(),
                                         "PW_MOVE_DEST=" + dest.string(),
                                         "PW_MOVE_DATA=" + data.string()};
    std::vector<char*> env;
    for (auto& entry : env_text)
        env.push_back(entry.data());
    for (char** e = environ; *e; ++e)
        env.push_back(*e);
    env.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    char* argv[] = {self.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
    return pid;
}

void kill_and_replay_many_times(const fs::path& source_volume, int rounds, int max_delay_us) {
    std::mt19937 random(20261216);
    for (int round = 0; round < rounds; ++round) {
        TempFolder sources(source_volume), dest, data;
        for (int i = 0; i < kFiles; ++i)
            write_file(source_of(sources.path(), i), content_of(i));

        pid_t child = start_child(sources.path(), dest.path(), data.path());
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

} // namespace

TEST(MoveBatchKill, nothing_is_lost_within_one_volume) {
    kill_and_replay_many_times(fs::temp_directory_path(), 8, 3'000);
}

TEST(MoveBatchKill, nothing_is_lost_across_volumes) {
    kill_and_replay_many_times("/dev/shm", 8, 400'000);
}
