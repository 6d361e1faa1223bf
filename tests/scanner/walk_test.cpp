#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "files/file_kind.h"
#include "scanner/walk.h"
#include "scanner_fixture.h"
#include "support/child_process.h"

using namespace pairwick;
using namespace pairwick::testing;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> relative_sorted(std::vector<std::string> const& files,
                                         std::string const& root) {
    std::vector<std::string> relative;
    for (auto const& file : files) {
        EXPECT_TRUE(file.starts_with(root + "/")) << file;
        relative.push_back(file.substr(root.size() + 1));
    }
    std::sort(relative.begin(), relative.end());
    return relative;
}

class WalkTree : public ::testing::Test {
  protected:
    void SetUp() override {
        m_root = m_folder.file("root");
        for (char const* folder : {"a/.hidden", "a.b", "Photos Library.photoslibrary/inner",
                                   "x.APP/Contents", "deep/er/est", "\xfe-folder"})
            fs::create_directories(fs::path(m_root) / folder);
        for (char const* file :
             {"IMG_1.JPG", "img_1.jpeg", "clip.TS", "song.Opus", "book.FB2", "notes.txt", "README",
              ".DS_Store", "a/.hidden/b.jpg", "a/.b.jpg", "a.b/c.jpg",
              "Photos Library.photoslibrary/inner/p.jpg", "x.APP/Contents/i.png", "x.app",
              "deep/er/est/v.mkv", "hard1.png", "\xff.jpg", "\xfe-folder/ok.jpg", "trailing."})
            write_file(m_root + "/" + file, file);
        ASSERT_EQ(::unlink((m_root + "/hard1.png").c_str()), 0);
        write_file(m_root + "/hard1.png", "hard");
        ASSERT_EQ(::link((m_root + "/hard1.png").c_str(), (m_root + "/hard2.png").c_str()), 0);
        auto link = [&](std::string const& target, std::string const& name) {
            ASSERT_EQ(::symlink(target.c_str(), (m_root + "/" + name).c_str()), 0);
        };
        link("IMG_1.JPG", "link_to_img.jpg");
        link("a.b", "folder_link.jpg");
        link("loop.mp4", "loop.mp4");
        link("nowhere", "dangling.jpg");
        link("/dev/null", "null.mp4");
        link("deep/er/est/v.mkv", "deep/er/v_link.mkv");
        ASSERT_EQ(::mkfifo((m_root + "/fifo.mp3").c_str(), 0644), 0);
        m_socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string const socket_path = m_root + "/socket.wav";
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
        ASSERT_EQ(::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    void TearDown() override { ::close(m_socket); }

    TempFolder m_folder;
    std::string m_root;
    int m_socket{-1};
    std::atomic<bool> m_cancel{false};
};

} // namespace

TEST(FileKind, extensions_classify_case_insensitively) {
    struct Case {
        char const* extension;
        FileKind kind;
    };
    Case const cases[] = {
        {"jpg", FileKind::Photo}, {"tiff", FileKind::Photo},   {"gif", FileKind::Photo},
        {"ts", FileKind::Video},  {"m2ts", FileKind::Video},   {"opus", FileKind::Audio},
        {"m4a", FileKind::Audio}, {"fb2", FileKind::Document}, {"pptx", FileKind::Document},
        {"txt", FileKind::Other}, {"", FileKind::Other}};
    for (auto const& c : cases)
        EXPECT_EQ(file_kind_of_extension(c.extension), c.kind) << c.extension;
    EXPECT_TRUE(is_audio_extension("flac"));
    EXPECT_FALSE(is_audio_extension("FLAC"));
    for (char const* package :
         {"/x/Photos Library.photoslibrary", "x.APP", "/a/b.MigratedPhotoLibrary/"})
        EXPECT_TRUE(is_package_folder(package)) << package;
    for (char const* other : {"/x/.app", "/x/app", "/x/..", "/", "x.app.bak"})
        EXPECT_FALSE(is_package_folder(other)) << other;
}

TEST_F(WalkTree, tree_walks_to_exactly_the_expected_files) {
    ::testing::internal::CaptureStderr();
    auto walk = walk_root(m_root, KindFlags::all(), m_cancel);
    std::string const log = ::testing::internal::GetCapturedStderr();
    auto files = relative_sorted(walk.files, m_root);
    // The link and its target are one file: whichever is met first stands for it.
    auto const img = std::find_if(files.begin(), files.end(), [](std::string const& f) {
        return f == "IMG_1.JPG" || f == "link_to_img.jpg";
    });
    ASSERT_NE(img, files.end());
    *img = "IMG_1.JPG|link_to_img.jpg";
    auto const video = std::find_if(files.begin(), files.end(), [](std::string const& f) {
        return f == "deep/er/est/v.mkv" || f == "deep/er/v_link.mkv";
    });
    ASSERT_NE(video, files.end());
    *video = "v.mkv|v_link.mkv";
    std::sort(files.begin(), files.end());
    std::vector<std::string> const expected = {"IMG_1.JPG|link_to_img.jpg",
                                               "a.b/c.jpg",
                                               "book.FB2",
                                               "clip.TS",
                                               "hard1.png",
                                               "hard2.png",
                                               "img_1.jpeg",
                                               "notes.txt",
                                               "song.Opus",
                                               "trailing.",
                                               "v.mkv|v_link.mkv",
                                               "x.app"};
    EXPECT_EQ(files, expected);
    EXPECT_TRUE(walk.unreadable_folders.empty());
    EXPECT_NE(log.find("[scan] skip name that is not UTF-8: " + m_root + "/\xEF\xBF\xBD.jpg\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[scan] skip name that is not UTF-8: " + m_root + "/\xEF\xBF\xBD-folder\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

TEST_F(WalkTree, kind_flags_select_the_kinds) {
    KindFlags photos;
    photos.photos = true;
    auto files = relative_sorted(walk_root(m_root, photos, m_cancel).files, m_root);
    files.erase(std::remove(files.begin(), files.end(), "link_to_img.jpg"), files.end());
    files.erase(std::remove(files.begin(), files.end(), "IMG_1.JPG"), files.end());
    EXPECT_EQ(files,
              (std::vector<std::string>{"a.b/c.jpg", "hard1.png", "hard2.png", "img_1.jpeg"}));
    KindFlags audio_documents;
    audio_documents.audio = true;
    audio_documents.documents = true;
    EXPECT_EQ(relative_sorted(walk_root(m_root, audio_documents, m_cancel).files, m_root),
              (std::vector<std::string>{"book.FB2", "song.Opus"}));
    EXPECT_TRUE(walk_root(m_root, KindFlags{}, m_cancel).files.empty());
}

TEST_F(WalkTree, roots_in_package_folders_and_cancelled_walks_yield_nothing) {
    for (std::string const& root :
         {m_root + "/Photos Library.photoslibrary", m_root + "/x.APP/Contents"}) {
        ::testing::internal::CaptureStderr();
        auto walk = walk_root(root, KindFlags::all(), m_cancel);
        std::string const log = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(walk.files.empty()) << root;
        EXPECT_EQ(log, "[SCAN] skip package folder: " + root + "\n");
    }
    // A symbolic link given as the root is followed; a missing root is empty.
    ASSERT_EQ(::symlink((m_root + "/a.b").c_str(), m_folder.file("root_link").c_str()), 0);
    EXPECT_EQ(walk_root(m_folder.file("root_link"), KindFlags::all(), m_cancel).files,
              std::vector<std::string>{m_folder.file("root_link") + "/c.jpg"});
    EXPECT_TRUE(walk_root(m_folder.file("missing"), KindFlags::all(), m_cancel).files.empty());
    // A root under a hidden folder is walked normally.
    fs::create_directories(m_folder.path() / ".hidden/r");
    write_file(m_folder.file(".hidden/r/a.jpg"), "a");
    EXPECT_EQ(walk_root(m_folder.file(".hidden/r"), KindFlags::all(), m_cancel).files.size(), 1u);

    m_cancel = true;
    EXPECT_TRUE(walk_root(m_root, KindFlags::all(), m_cancel).files.empty());
}

TEST_F(WalkTree, roots_of_one_scan_share_duplicate_detection) {
    SeenFiles seen;
    auto first = walk_root(m_root + "/a.b", KindFlags::all(), m_cancel, &seen);
    ASSERT_FALSE(::symlink((m_root + "/a.b/c.jpg").c_str(), m_folder.file("c_link.jpg").c_str()));
    fs::create_directories(m_folder.path() / "second");
    ASSERT_FALSE(
        ::symlink((m_root + "/a.b/c.jpg").c_str(), m_folder.file("second/c_link.jpg").c_str()));
    auto second = walk_root(m_folder.file("second"), KindFlags::all(), m_cancel, &seen);
    EXPECT_EQ(first.files.size(), 1u);
    EXPECT_TRUE(second.files.empty());
}

TEST_F(WalkTree, unreadable_folder_is_skipped_and_reported) {
    fs::create_directories(fs::path(m_root) / "locked/inside");
    write_file(m_root + "/locked/inside/x.jpg", "x");
    ASSERT_EQ(::chmod((m_root + "/locked").c_str(), 0), 0);
    for (auto const& entry : fs::recursive_directory_iterator(
             m_folder.path(), fs::directory_options::skip_permission_denied)) {
        if (fs::is_directory(entry.symlink_status()) && entry.path().filename() != "locked")
            ::chmod(entry.path().c_str(), 0755);
    }
    ::chmod(m_folder.path().c_str(), 0755);

    // Run as an unprivileged user: root reads any folder whatever its mode.
    const ChildResult child = run_in_child([&] {
        become_unprivileged();
        std::atomic<bool> cancel{false};
        ::close(STDERR_FILENO);
        auto walk = walk_root(m_root, KindFlags::all(), cancel);
        std::string text = std::to_string(walk.files.size()) + "\n";
        for (auto const& folder : walk.unreadable_folders)
            text += folder + "\n";
        return text;
    });
    ::chmod((m_root + "/locked").c_str(), 0755);
    ASSERT_TRUE(child.exited_cleanly);
    std::string const& text = child.text;
    EXPECT_EQ(text, "12\n" + m_root + "/locked\n");
}

TEST(SeenFiles, later_entries_of_one_file_are_dropped_unless_hard_links) {
    struct Case {
        char const* what;
        nlink_t first_links;
        bool first_symlink;
        nlink_t later_links;
        bool later_symlink;
        bool later_admitted;
    };
    Case const cases[] = {
        {"hard links", 2, false, 2, false, true},
        {"bind mount of a single-link file", 1, false, 1, false, false},
        {"symlink to a file seen before", 2, false, 2, true, false},
        {"file seen before through a symlink", 2, true, 2, false, false},
        {"two symlinks to one file", 1, true, 1, true, false},
    };
    for (auto const& c : cases) {
        SeenFiles seen;
        EXPECT_TRUE(seen.admit(7, 42, c.first_links, c.first_symlink)) << c.what;
        EXPECT_TRUE(seen.admit(8, 42, 1, false)) << c.what; // another device
        EXPECT_EQ(seen.admit(7, 42, c.later_links, c.later_symlink), c.later_admitted) << c.what;
    }
}
