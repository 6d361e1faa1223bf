/*
 * Checks that a file, once pinned, stays the same file whatever later happens to the path that led
 * to it. Each test builds a small tree in a temporary folder, with symbolic links where they
 * matter, and compares path, kind and bytes. Pinning may follow the last link or keep it, while
 * the linkless open accepts no link at the end of the path or in the middle.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "support/temp_folder.h"
#include "tessil/pinned_file.h"

namespace fs = std::filesystem;
using namespace pairwick::testing;
using tessil::PinLinks;

namespace {

// An error comes back in angle brackets, so a failed comparison shows its reason. At most 64 bytes
// are read, and a failed read gives an empty text.
std::string read_pinned(const tessil::PinnedFile& file) {
    auto opened = tessil::open_pinned_for_reading(file);
    if (opened.is_error())
        return "<" + opened.error().text() + ">";
    std::string text(64, '\0');
    auto got = tessil::pread_full(opened.value().get(), std::as_writable_bytes(std::span(text)), 0);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
}

} // namespace

TEST(PinnedFile, the_real_path_and_the_bytes_are_those_of_the_file_opened) {
    TempFolder root;
    // The temporary folder may itself lie behind a link, so expected paths start from its resolved
    // form.
    auto real_root = fs::canonical(root.path());
    write_file(root / "target.txt", "target");
    write_file(root / "other.txt", "other");
    fs::create_symlink(root / "target.txt", root / "link.txt");

    auto pinned = tessil::pin_file(root / "link.txt", PinLinks::Follow);
    ASSERT_TRUE(pinned.valid()) << pinned.error;
    EXPECT_EQ(pinned.real_path, real_root / "target.txt");
    EXPECT_TRUE(S_ISREG(pinned.info.st_mode));
    // The link now leads elsewhere: the pinned file is still the one judged.
    fs::remove(root / "link.txt");
    fs::create_symlink(root / "other.txt", root / "link.txt");
    EXPECT_EQ(read_pinned(pinned), "target");

    // KeepLast pins the link itself: the kind is a link and the path ends in link.txt, although
    // the folders before it are resolved.
    auto kept = tessil::pin_file(root / "link.txt", PinLinks::KeepLast);
    ASSERT_TRUE(kept.valid());
    EXPECT_TRUE(S_ISLNK(kept.info.st_mode));
    EXPECT_EQ(kept.real_path, real_root / "link.txt");
}

TEST(PinnedFile, a_missing_file_is_not_pinned_and_says_why) {
    TempFolder root;
    auto missing = tessil::pin_file(root / "none.txt", PinLinks::Follow);
    EXPECT_FALSE(missing.valid());
    EXPECT_EQ(missing.error, ENOENT);
    write_file(root / "plain.txt", "x");
    // A regular file stands where a folder is needed, which the system reports differently from a
    // missing name.
    EXPECT_EQ(tessil::pin_file(root / "plain.txt" / "x", PinLinks::Follow).error, ENOTDIR);
    EXPECT_EQ(tessil::open_pinned_for_reading(missing).is_error(), true);
}

TEST(PinnedFile, a_linkless_open_refuses_any_link_on_the_way) {
    TempFolder root;
    // The paths below must start from the resolved root, or a link above the temporary folder
    // would make even the plain open fail.
    auto real_root = fs::canonical(root.path());
    write_file(real_root / "folder" / "clip.mp4", "clip");
    fs::create_symlink(real_root / "folder" / "clip.mp4", real_root / "folder" / "link.mp4");
    fs::create_directory_symlink(real_root / "folder", real_root / "linked-folder");

    auto plain = tessil::open_linkless_for_reading((real_root / "folder" / "clip.mp4").c_str());
    ASSERT_FALSE(plain.is_error()) << plain.error().text();
    EXPECT_TRUE(S_ISREG(plain.value().info.st_mode));
    EXPECT_EQ(plain.value().info.st_size, 4);
    char byte = 0;
    EXPECT_EQ(::pread(plain.value().handle.get(), &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'c');
    // The first path ends in a link, and the second passes through a linked folder to an ordinary
    // file.
    for (const auto& linked :
         {real_root / "folder" / "link.mp4", real_root / "linked-folder" / "clip.mp4"})
        EXPECT_TRUE(tessil::open_linkless_for_reading(linked.c_str()).is_error()) << linked;
}
