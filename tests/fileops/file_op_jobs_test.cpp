/*
 * Runs the move, permanent delete and trash jobs against real files and a real catalogue database.
 * A test writes files, usually along with catalogue rows, lists them as targets, opens a journal
 * batch over their paths and hands batch and database to a job. It then compares the job's
 * processed and failed lists with what is left on disk and, in several tests, in the catalogue.
 * The fixture gives each test fresh folders, while the home folder that receives trashed files is
 * shared by the whole run.
 */
#include "fileops/file_op_jobs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <optional>
#include <regex>
#include <sys/stat.h>

#include "db/catalogue_statements.h"
#include "support/scanned_row.h"
#include "support/temp_folder.h"

using namespace pairwick;
using namespace pairwick::testing;
namespace fs = std::filesystem;

namespace {

// glib reads the user folders once: the Trash lands in this program's own home, set before any
// test runs. Not at static initialisation, where every child another test starts from this
// program would make a home and leave it behind.
class TestHome final : public ::testing::Environment {
  public:
    void SetUp() override {
        m_home.emplace();
        setenv("HOME", m_home->path().c_str(), 1);
        setenv("XDG_DATA_HOME", (m_home->path() / "share").c_str(), 1);
    }
    void TearDown() override { m_home.reset(); }
    // Valid between SetUp and TearDown; outside them the optional is empty and must not be
    // dereferenced.
    const fs::path& path() const { return m_home->path(); }

  private:
    std::optional<TempFolder> m_home;
};
// GoogleTest owns the environment and deletes it, so this pointer is for looking up the home path
// and must not be deleted here.
TestHome* const kTestHome =
    static_cast<TestHome*>(::testing::AddGlobalTestEnvironment(new TestHome));

class FileOpJobs : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = open_catalogue((data / "vectors.db").string());
        ASSERT_FALSE(opened.is_error()) << opened.error().text();
        db = opened.release_value();
    }

    // A file on disk with its catalogue row, as a scan would leave them.
    FileOpTarget scanned(const fs::path& path, std::string_view content = "content") {
        CatalogueRow row = scanned_row(path, content);
        row.resolution = "1x1";
        EXPECT_FALSE(catalogue_upsert_batch(*db, std::span(&row, 1)).is_error());
        return FileOpTarget{row.path, row.size, row.mtime};
    }

    bool has_row(const fs::path& path) { return catalogue_has_path(*db, path.string()).value(); }

    // Opens the journal in the data folder before the job runs, covering the same paths in the
    // same order as the targets. The batch is passed on by value, so a test calls this once per
    // job.
    JournalBatch begin(std::string_view kind, const std::vector<FileOpTarget>& targets) {
        std::vector<std::string> paths;
        for (const auto& target : targets)
            paths.push_back(target.path);
        auto batch = journal_begin_batch(kind, paths, data.path());
        EXPECT_FALSE(batch.is_error());
        return batch.release_value();
    }

    TempFolder data;
    // Lies under the test home, hence on its file system: glib then uses the home trash rather
    // than a trash folder at the top of another volume. Fixtures are built after the environment's
    // SetUp, so the path exists by now.
    TempFolder files{kTestHome->path()};
    std::shared_ptr<CatalogueDb> db;
};

} // namespace

TEST_F(FileOpJobs, move_renames_on_collision_and_never_replaces) {
    fs::create_directories(files / "dest");
    write_file(files / "dest/.profile", "theirs");
    write_file(files / "dest/archive.tar.gz", "theirs");
    std::vector<FileOpTarget> targets = {scanned(files / "a/.profile", "mine"),
                                         scanned(files / "a/archive.tar.gz", "mine"),
                                         scanned(files / "a/plain.jpg", "mine")};

    FileOpResult result = move_job(targets, files / "dest", begin("move", targets), *db);

    // Processed entries are the source paths in target order, not the names the files ended up
    // with.
    EXPECT_EQ(result.processed,
              (std::vector<std::string>{targets[0].path, targets[1].path, targets[2].path}));
    EXPECT_TRUE(result.failed.empty());
    EXPECT_EQ(read_file(files / "dest/.profile"), "theirs");
    EXPECT_EQ(read_file(files / "dest/archive.tar.gz"), "theirs");
    EXPECT_EQ(read_file(files / "dest/plain.jpg"), "mine");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(files / "dest"))
        names.push_back(entry.path().filename().string());
    // The suffix goes before the last extension only, so archive.tar.gz becomes archive.tar_ plus
    // eight hex digits and .gz. A leading dot starts no extension, so .profile gets the suffix at
    // its end.
    const std::regex profile(R"(\.profile_[0-9a-f]{8})"),
        archive(R"(archive\.tar_[0-9a-f]{8}\.gz)");
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [&](auto& n) { return std::regex_match(n, profile); }),
              1);
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [&](auto& n) { return std::regex_match(n, archive); }),
              1);
    // Two files that were there before plus three moved ones.
    EXPECT_EQ(names.size(), 5u);
    for (const auto& target : targets)
        EXPECT_FALSE(has_row(target.path));
    EXPECT_FALSE(fs::exists(data / kJournalFileName));
}

// The file itself occupies its name in the destination, so it counts as a collision and a.jpg gets
// a suffixed name instead of being left alone.
TEST_F(FileOpJobs, move_into_its_own_folder_renames_in_place) {
    auto target = scanned(files / "a.jpg", "mine");
    FileOpResult result = move_job({target}, files.path(), begin("move", {target}), *db);
    ASSERT_EQ(result.processed, std::vector<std::string>{target.path});
    EXPECT_FALSE(fs::exists(files / "a.jpg"));
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(files.path())) {
        EXPECT_TRUE(std::regex_match(entry.path().filename().string(),
                                     std::regex(R"(a_[0-9a-f]{8}\.jpg)")));
        ++count;
    }
    EXPECT_EQ(count, 1u);
}

TEST_F(FileOpJobs, move_reports_missing_changed_and_nameless_files) {
    fs::create_directories(files / "dest");
    auto missing = scanned(files / "gone.jpg");
    fs::remove(missing.path);
    // The rewrite grows the file from 6 to 14 bytes, so the size gives it away even if both writes
    // fall within the time tolerance.
    auto changed = scanned(files / "edited.jpg", "before");
    write_file(changed.path, "after the scan");
    auto twice = scanned(files / "twice.jpg");
    FileOpTarget nameless{(files.path() / "..").string(), std::nullopt, std::nullopt};
    // The repeated target succeeds the first time and is reported as not found the second, because
    // its source has already gone.
    std::vector<FileOpTarget> targets = {missing, changed, twice, twice, nameless};

    FileOpResult result = move_job(targets, files / "dest", begin("move", targets), *db);

    EXPECT_EQ(result.processed, std::vector<std::string>{twice.path});
    EXPECT_EQ(result.failed,
              (std::vector<std::string>{missing.path + ": файл не найден",
                                        changed.path + ": файл изменился после сканирования",
                                        twice.path + ": файл не найден",
                                        nameless.path + ": некорректное имя файла"}));
    // A missing file loses its row although it is listed as failed; a changed file keeps both its
    // row and its new content.
    EXPECT_FALSE(has_row(missing.path));
    EXPECT_TRUE(has_row(changed.path));
    EXPECT_EQ(read_file(changed.path), "after the scan");
}

TEST_F(FileOpJobs, permanent_delete_removes_links_not_targets) {
    auto real = scanned(files / "real.jpg", "keep");
    fs::create_symlink(files / "real.jpg", files / "link.jpg");
    FileOpTarget link{(files / "link.jpg").string(), std::nullopt, std::nullopt};
    FileOpTarget gone{(files / "never-was.jpg").string(), std::nullopt, std::nullopt};
    std::vector<FileOpTarget> targets = {link, gone, gone};

    FileOpResult result = delete_permanent_job(targets, begin("delete_permanent", targets), *db);

    // Unlike a move, deleting a path that does not exist counts as processed, even when it is
    // listed twice.
    EXPECT_EQ(result.processed, (std::vector<std::string>{link.path, gone.path, gone.path}));
    EXPECT_TRUE(result.failed.empty());
    EXPECT_FALSE(fs::is_symlink(files / "link.jpg"));
    EXPECT_EQ(read_file(real.path), "keep");
    EXPECT_TRUE(has_row(real.path));
}

TEST_F(FileOpJobs, trash_moves_files_and_links_into_the_home_trash_with_trashinfo) {
    auto photo = scanned(files / "summer 2024.jpg", "sun");
    write_file(files / "target.jpg", "pointed at");
    fs::create_symlink(files / "target.jpg", files / "link.jpg");
    FileOpTarget link{(files / "link.jpg").string(), std::nullopt, std::nullopt};
    std::vector<FileOpTarget> targets = {photo, link};

    FileOpResult result = trash_job(targets, begin("delete", targets), *db);

    EXPECT_EQ(result.processed, (std::vector<std::string>{photo.path, link.path}));
    EXPECT_TRUE(result.failed.empty());
    EXPECT_FALSE(fs::exists(photo.path));
    EXPECT_FALSE(has_row(photo.path));
    EXPECT_EQ(read_file(files / "target.jpg"), "pointed at");
    // Follows from XDG_DATA_HOME, which the environment set to the share folder of the test home.
    const fs::path trash = kTestHome->path() / "share/Trash";
    EXPECT_EQ(read_file(trash / "files/summer 2024.jpg"), "sun");
    EXPECT_TRUE(fs::is_symlink(trash / "files/link.jpg"));
    const std::string info = read_file(trash / "info/summer 2024.jpg.trashinfo");
    // The stored path is absolute and percent-encoded, so the space in the name must appear as
    // %20.
    EXPECT_TRUE(std::regex_search(
        info,
        std::regex(
            R"(^\[Trash Info\]\nPath=/.*/summer%202024\.jpg\nDeletionDate=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\n)")))
        << info;
}

namespace {

// A file's modification time on disk and what the scan recorded of it.
struct ScannedTimeCase {
    const char* name;
    timespec on_disk;
    double scanned;
    bool acted_on;
};

// The tolerance is bracketed from both sides: a recorded time 5 ms off (.245 against .25) is
// accepted, one 20 ms off (.23) is refused.
const ScannedTimeCase kScannedTimeCases[] = {
    {"exact", {1'700'000'000, 250'000'000}, 1'700'000'000.25, true},
    // A row the scan reused although the time differs within its tolerance.
    {"within_the_reuse_tolerance", {1'700'000'000, 250'000'000}, 1'700'000'000.245, true},
    // Before 1970: read and stored as 0.
    {"before_the_epoch", {-315'619'200, 0}, 0.0, true},
    {"beyond_the_tolerance", {1'700'000'000, 250'000'000}, 1'700'000'000.23, false},
};

enum class JobKind { Move, DeletePermanent, Trash };

} // namespace

TEST_F(FileOpJobs, scanned_times_compare_as_row_reuse_compares_them) {
    fs::create_directories(files / "dest");
    for (JobKind kind : {JobKind::Move, JobKind::DeletePermanent, JobKind::Trash}) {
        for (const ScannedTimeCase& c : kScannedTimeCases) {
            // Case name and job number make the path unique, as in exact-0.jpg, so files left or
            // moved by earlier passes cannot collide with this one.
            const fs::path path = files / (std::string(c.name) + "-" +
                                           std::to_string(static_cast<int>(kind)) + ".jpg");
            write_file(path, "content");
            // Access time first, then modification time. They are set after the write, which would
            // otherwise replace them with the current time.
            const timespec times[2] = {c.on_disk, c.on_disk};
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
            // Built by hand so that the recorded time can differ from the disk. The size 7 matches
            // the text written above, leaving the time alone to decide; no catalogue row is added,
            // and the jobs still act.
            std::vector<FileOpTarget> targets = {{path.string(), 7, c.scanned}};
            FileOpResult result;
            switch (kind) {
            case JobKind::Move:
                result = move_job(targets, files / "dest", begin("move", targets), *db);
                break;
            case JobKind::DeletePermanent:
                result = delete_permanent_job(targets, begin("delete_permanent", targets), *db);
                break;
            case JobKind::Trash:
                result = trash_job(targets, begin("delete", targets), *db);
                break;
            }
            SCOPED_TRACE(path.filename().string());
            if (c.acted_on) {
                EXPECT_EQ(result.processed, std::vector<std::string>{path.string()});
                EXPECT_FALSE(fs::exists(path));
            } else {
                EXPECT_EQ(result.failed,
                          std::vector<std::string>{path.string() +
                                                   ": файл изменился после сканирования"});
                // A refused file stays in place untouched, whichever job was asked.
                EXPECT_EQ(read_file(path), "content");
            }
        }
    }
}

TEST(FileOpResultJson, is_compact_with_processed_first) {
    EXPECT_EQ(serialize_file_op_result({}), R"({"processed":[],"failed":[]})");
    // Quotes and backslashes are escaped, while Cyrillic letters stay as plain UTF-8 rather than
    // numeric escapes.
    EXPECT_EQ(serialize_file_op_result({{"/a \"b\".jpg", "/ж/c\\d"}, {"/e: файл не найден"}}),
              R"({"processed":["/a \"b\".jpg","/ж/c\\d"],"failed":["/e: файл не найден"]})");
}
