/*
 * Moves real files with move_file_safely and then checks what is left on disk: the source, the
 * destination and the temporary part file beside it. Cases within one volume use a single temp
 * folder. Cases across volumes pair a folder on /dev/shm with one in the system temp folder, which
 * forces a copy because a rename cannot cross devices. Expected refusals come back as a
 * MoveOutcome value and failures as an error, so each test looks at is_error before it reads the
 * value.
 */
#include "fileops/safe_move.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "support/temp_folder.h"

using namespace pairwick;
using namespace pairwick::testing;
namespace fs = std::filesystem;

namespace {

// /dev/shm is a tmpfs here; the system temp folder lies on the disk.
const fs::path kOtherVolume = "/dev/shm";

// Gives the device number of the file system that holds the path; two paths with different numbers
// cannot be linked by a plain rename.
dev_t device_of(const fs::path& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_dev;
}

} // namespace

TEST(MoveFileSafely, renames_within_one_volume_without_a_part_file) {
    TempFolder folder;
    write_file(folder / "a.jpg", "photo");
    fs::create_directory(folder / "dest");

    auto moved = move_file_safely(folder / "a.jpg", folder / "dest/a.jpg");
    ASSERT_FALSE(moved.is_error()) << moved.error().text();
    EXPECT_EQ(moved.value(), MoveOutcome::Moved);
    EXPECT_FALSE(fs::exists(folder / "a.jpg"));
    EXPECT_EQ(read_file(folder / "dest/a.jpg"), "photo");
    EXPECT_FALSE(fs::exists(folder / "dest/a.jpg.nx-part"));
}

TEST(MoveFileSafely, copies_across_volumes_keeping_content_mode_and_time) {
    TempFolder disk;
    TempFolder memory(kOtherVolume);
    // Guards the premise of the test: if both folders were on one device, a rename would keep mode
    // and time by itself and the checks below would prove nothing about copying.
    ASSERT_NE(device_of(disk.path()), device_of(memory.path()));
    const std::string content(3 << 20, 'x');
    write_file(memory / "clip.mov", content);
    chmod((memory / "clip.mov").c_str(), 0640);
    // utimensat takes the access time first and the modification time second. The uneven
    // nanoseconds expose a copy that keeps whole seconds alone.
    const struct timespec times[2] = {{1000, 0}, {1700000000, 123456789}};
    utimensat(AT_FDCWD, (memory / "clip.mov").c_str(), times, 0);

    auto moved = move_file_safely(memory / "clip.mov", disk / "clip.mov");
    ASSERT_FALSE(moved.is_error()) << moved.error().text();
    EXPECT_EQ(moved.value(), MoveOutcome::Moved);
    EXPECT_FALSE(fs::exists(memory / "clip.mov"));
    EXPECT_FALSE(fs::exists(disk / "clip.mov.nx-part"));
    EXPECT_EQ(read_file(disk / "clip.mov"), content);
    struct stat st {};
    stat((disk / "clip.mov").c_str(), &st);
    // The mask drops the file type bits from st_mode and leaves the permission bits to compare.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
}

TEST(MoveFileSafely, never_replaces_an_existing_destination) {
    TempFolder disk;
    TempFolder memory(kOtherVolume);
    // The first pass has source and destination on one volume, the second has them on two, so both
    // ways of moving must refuse. Each pass writes its files anew.
    for (const fs::path& source_folder : {disk.path(), memory.path()}) {
        write_file(source_folder / "new.txt", "new");
        write_file(disk / "taken.txt", "old");
        auto moved = move_file_safely(source_folder / "new.txt", disk / "taken.txt");
        ASSERT_FALSE(moved.is_error()) << moved.error().text();
        EXPECT_EQ(moved.value(), MoveOutcome::DestinationTaken);
        EXPECT_EQ(read_file(source_folder / "new.txt"), "new");
        EXPECT_EQ(read_file(disk / "taken.txt"), "old");
        EXPECT_FALSE(fs::exists(disk / "taken.txt.nx-part"));
    }
}

TEST(MoveFileSafely, failure_keeps_the_source_and_leaves_no_part) {
    TempFolder disk;
    TempFolder memory(kOtherVolume);
    write_file(memory / "a.txt", "keep me");

    auto missing = move_file_safely(memory / "gone.txt", disk / "gone.txt");
    ASSERT_TRUE(missing.is_error());
    // Error 2 is ENOENT on Linux, so the system's own reason has to reach the message text.
    EXPECT_NE(missing.error().text().find("(os error 2)"), std::string::npos);

    auto no_folder = move_file_safely(memory / "a.txt", disk / "no/such/folder/a.txt");
    ASSERT_TRUE(no_folder.is_error());
    EXPECT_EQ(read_file(memory / "a.txt"), "keep me");

    // A file that already holds the temporary name is not ours to overwrite.
    write_file(disk / "a.txt.nx-part", "someone's");
    auto blocked = move_file_safely(memory / "a.txt", disk / "a.txt");
    ASSERT_TRUE(blocked.is_error());
    EXPECT_EQ(read_file(memory / "a.txt"), "keep me");
    EXPECT_EQ(read_file(disk / "a.txt.nx-part"), "someone's");
    EXPECT_FALSE(fs::exists(disk / "a.txt"));
}

TEST(MoveFileSafely, source_that_grows_during_the_copy_stays_and_the_copy_goes) {
    TempFolder disk;
    TempFolder memory(kOtherVolume);
    const fs::path source = disk / "recording.mov", destination = memory / "recording.mov";
    // 64 MiB keeps the copy running long enough for the other thread to notice the part file and
    // append.
    const std::string content(64 << 20, 'r');
    write_file(source, content);

    // Appends once the copy has begun (its temporary file exists), as a recorder still writing
    // the file would.
    std::atomic<bool> appended{false}, done{false};
    std::thread writer([&] {
        // Spins without sleeping to catch the short life of the part file. Checking done as well
        // lets the thread end if the move finishes unseen.
        while (!done && !fs::exists(part_path_of(destination))) {
        }
        // After a finished move the source may be gone, and opening it with "ab" would create it
        // again. Returning here leaves appended false, which the main thread reports.
        if (done)
            return;
        std::FILE* file = std::fopen(source.c_str(), "ab");
        std::fputs("-tail", file);
        std::fclose(file);
        appended = true;
    });
    auto moved = move_file_safely(source, destination);
    // Must be set before the join: once the part file is gone, nothing else would end the writer's
    // loop.
    done = true;
    writer.join();
    ASSERT_TRUE(appended) << "the copy ended before the writer saw it";

    ASSERT_TRUE(moved.is_error());
    EXPECT_EQ(moved.error().text(), kSourceChangedDuringMove);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 64 MiB.
    EXPECT_TRUE(read_file(source) == content + "-tail");
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_FALSE(fs::exists(part_path_of(destination)));
}
