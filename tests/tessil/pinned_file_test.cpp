#include <gtest/gtest.h>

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
    EXPECT_EQ(tessil::pin_file(root / "plain.txt" / "x", PinLinks::Follow).error, ENOTDIR);
    EXPECT_EQ(tessil::open_pinned_for_reading(missing).is_error(), true);
}
