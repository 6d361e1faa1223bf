// Files per second of a move batch of 1,000 files, within one volume and across volumes
// (tmpfs to disk), against coreutils mv of the same files in the same run. Across volumes our
// batch syncs every copy before it removes the source; mv does not, so mv is measured both
// alone and followed by a sync of the moved files. The sides alternate over several rounds
// and the medians are compared, so that a shared machine's changing load hits both alike.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "db/catalogue_db.h"
#include "fileops/file_journal.h"
#include "fileops/file_op_jobs.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace pairwick;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 1000;
// A batch is 1000 * 64 KiB = 62.5 MiB, which must fit in the tmpfs for the runs across volumes.
constexpr size_t kFileBytes = 64 * 1024;
constexpr int kRounds = 5;

// The names are the same on every call, so the target folder must be gone before the next batch;
// both callers remove it after timing. Each stream closes at the end of its statement, so no write
// is left in a buffer when the clock starts.
std::vector<std::string> make_files(const fs::path& folder) {
    fs::create_directories(folder);
    const std::string content(kFileBytes, 'p');
    std::vector<std::string> paths;
    for (int i = 0; i < kFiles; ++i) {
        paths.push_back((folder / ("img_" + std::to_string(i) + ".jpg")).string());
        std::ofstream(paths.back(), std::ios::binary) << content;
    }
    return paths;
}

// Gives the exit code, or -1 when the program could not be started or was ended by a signal.
// posix_spawn does not search PATH, so the first argument must be a full path.
int run(std::vector<std::string> argv) {
    std::vector<char*> args;
    // The pointers lead into the strings of argv, taken by value, which stay in place until the
    // child has ended.
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double ours(const fs::path& from, const fs::path& to, CatalogueDb& db, const fs::path& data) {
    auto paths = make_files(from);
    fs::create_directories(to);
    std::vector<FileOpTarget> targets;
    for (auto& path : paths)
        targets.push_back({path, std::nullopt, std::nullopt});
    // Creating the files and building the targets is not timed. Writing the journal is, because it
    // belongs to the cost of a move batch.
    auto start = Clock::now();
    auto batch = journal_begin_batch("move", paths, data);
    FileOpResult result = move_job(targets, to, batch.release_value(), db);
    double elapsed = seconds_since(start);
    // The time of a batch that moved fewer files cannot be compared, so the whole bench ends here
    // instead of reporting it.
    if (result.processed.size() != kFiles) {
        std::fprintf(stderr, "move batch failed for %zu files\n", result.failed.size());
        std::exit(1);
    }
    fs::remove_all(to);
    return elapsed;
}

double coreutils(const fs::path& from, const fs::path& to, bool then_sync) {
    auto paths = make_files(from);
    fs::create_directories(to);
    auto start = Clock::now();
    // -t names the target first, so the sources can simply follow and one mv process moves them
    // all. Its start-up is part of the measured time.
    std::vector<std::string> argv = {"/bin/mv", "-t", to.string()};
    argv.insert(argv.end(), paths.begin(), paths.end());
    if (run(argv) != 0)
        std::exit(1);
    // Given names, sync flushes those files and not every file system. The folder is named as
    // well, so that its new entries are also written.
    if (then_sync) {
        std::vector<std::string> sync = {"/bin/sync"};
        for (const auto& entry : fs::directory_iterator(to))
            sync.push_back(entry.path().string());
        sync.push_back(to.string());
        run(sync);
    }
    double elapsed = seconds_since(start);
    fs::remove_all(to);
    return elapsed;
}

// Needs at least one value. With five rounds it takes index 2, the third smallest.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main() {
    // Both paths are fixed, so what an interrupted run left behind is removed before anything is
    // created.
    const fs::path disk = fs::temp_directory_path() / "pw-bench-move";
    // /dev/shm is a tmpfs. A rename cannot cross file systems, so a move from here to the disk
    // folder has to copy and then delete.
    const fs::path memory = "/dev/shm/pw-bench-move";
    fs::remove_all(disk);
    fs::remove_all(memory);
    // The catalogue and the journal stay on the disk side in both cases, so the source of the
    // files is what changes between them.
    fs::create_directories(disk / "data");
    auto db = open_catalogue((disk / "data/vectors.db").string());
    if (db.is_error()) {
        std::fprintf(stderr, "%s\n", db.error().text().c_str());
        return 1;
    }

    std::vector<double> same_ours_s, same_mv_s, cross_ours_s, cross_mv_s, cross_mv_sync_s;
    for (int round = 0; round < kRounds; ++round) {
        // All five calls reuse the folder names a and b. This works because each move empties a
        // and each function removes b before it returns, so the order within a round can be
        // changed freely.
        same_ours_s.push_back(ours(disk / "a", disk / "b", *db.value(), disk / "data"));
        same_mv_s.push_back(coreutils(disk / "a", disk / "b", false));
        cross_ours_s.push_back(ours(memory / "a", disk / "b", *db.value(), disk / "data"));
        cross_mv_s.push_back(coreutils(memory / "a", disk / "b", false));
        cross_mv_sync_s.push_back(coreutils(memory / "a", disk / "b", true));
        std::printf("round %d: same volume %.3f s ours, %.3f s mv; cross volume %.3f s ours, "
                    "%.3f s mv, %.3f s mv + sync\n",
                    round + 1, same_ours_s.back(), same_mv_s.back(), cross_ours_s.back(),
                    cross_mv_s.back(), cross_mv_sync_s.back());
    }
    const double same_ours = median(same_ours_s), same_mv = median(same_mv_s);
    const double cross_ours = median(cross_ours_s), cross_mv = median(cross_mv_s);
    const double cross_mv_sync = median(cross_mv_sync_s);
    fs::remove_all(disk);
    fs::remove_all(memory);

    // Turns seconds for a batch into files per second: 0.25 s gives 4000. The ratios below are of
    // times instead, so above 1 means our batch took longer.
    auto rate = [](double s) { return kFiles / s; };
    std::printf("medians of %d rounds of %d files of %zu KiB\n", kRounds, kFiles,
                kFileBytes / 1024);
    std::printf("same volume:  ours %.0f files/s, mv %.0f files/s, ratio %.2f\n", rate(same_ours),
                rate(same_mv), same_ours / same_mv);
    std::printf("cross volume: ours %.0f files/s (each copy synced), mv %.0f files/s, "
                "mv + sync %.0f files/s\n",
                rate(cross_ours), rate(cross_mv), rate(cross_mv_sync));
    std::printf("cross volume ratio against mv without sync: %.2f\n", cross_ours / cross_mv);
    std::printf("cross volume ratio against mv with sync: %.2f\n", cross_ours / cross_mv_sync);
    std::printf("ratio: same volume %.2f, cross volume (against mv + sync) %.2f\n",
                same_ours / same_mv, cross_ours / cross_mv_sync);
    return 0;
}
