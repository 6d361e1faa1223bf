/*
 * Checks how scan roots are turned into a list of files: what is classified, skipped, reported and
 * recognised as already seen. The fixture builds one tree with hidden, package, linked, oddly
 * named and special entries, and the tests walk it with different kinds, roots and cancel states.
 * Cases that need other privileges or private mounts run in a child process, which hands its
 * findings back as text for the parent to compare. The last test drives the duplicate detection
 * directly, without a file system.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "files/file_kind.h"
#include "scanner/walk.h"
#include "scanner_fixture.h"
#include "support/child_process.h"

using namespace pairwick;
using namespace pairwick::testing;
namespace fs = std::filesystem;

namespace {

// Strips the root and sorts by byte value, so upper case comes before lower case: "IMG_1.JPG"
// stands before "a.b/c.jpg". Expected lists have to be written in that order.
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
        // The root is one level below the temp folder, which lets tests put further roots and
        // links beside it without changing the tree.
        m_root = m_folder.file("root");
        for (char const* folder : {"a/.hidden", "a.b", "Photos Library.photoslibrary/inner",
                                   "x.APP/Contents", "deep/er/est", "\xfe-folder"})
            fs::create_directories(fs::path(m_root) / folder);
        // Each file holds its own name as content, so files with names of different length differ
        // in size and swapped facts would show.
        for (char const* file :
             {"IMG_1.JPG", "img_1.jpeg", "clip.TS", "song.Opus", "book.FB2", "notes.txt", "README",
              ".DS_Store", "a/.hidden/b.jpg", "a/.b.jpg", "a.b/c.jpg",
              "Photos Library.photoslibrary/inner/p.jpg", "x.APP/Contents/i.png", "x.app",
              "deep/er/est/v.mkv", "hard1.png", "\xff.jpg", "\xfe-folder/ok.jpg", "trailing."})
            write_file(m_root + "/" + file, file);
        ASSERT_EQ(::unlink((m_root + "/hard1.png").c_str()), 0);
        write_file(m_root + "/hard1.png", "hard");
        // Both names now lead to one inode with a link count of 2, and the walk is expected to
        // list both.
        ASSERT_EQ(::link((m_root + "/hard1.png").c_str(), (m_root + "/hard2.png").c_str()), 0);
        auto link = [&](std::string const& target, std::string const& name) {
            ASSERT_EQ(::symlink(target.c_str(), (m_root + "/" + name).c_str()), 0);
        };
        link("IMG_1.JPG", "link_to_img.jpg");
        // A link to a folder, named like a photo: the walk has to go by what the link leads to and
        // not by its extension.
        link("a.b", "folder_link.jpg");
        // Points at itself, so resolving it fails with ELOOP.
        link("loop.mp4", "loop.mp4");
        link("nowhere", "dangling.jpg");
        // Resolves to a device, which is no regular file although the name says video.
        link("/dev/null", "null.mp4");
        link("deep/er/est/v.mkv", "deep/er/v_link.mkv");
        // Opening a FIFO for reading blocks until a writer comes, so such an entry must be ruled
        // out by its type.
        ASSERT_EQ(::mkfifo((m_root + "/fifo.mp3").c_str(), 0644), 0);
        m_socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string const socket_path = m_root + "/socket.wav";
        // sun_path is a small fixed array; snprintf keeps the copy within it and ends it with a
        // null.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
        // It is bind that creates the socket's entry in the folder.
        ASSERT_EQ(::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    void TearDown() override { ::close(m_socket); }

    TempFolder m_folder;
    std::string m_root;
    // Stays -1 if SetUp stops before the socket is made; close then just fails with EBADF.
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
    // This lookup matches lower case alone, so a caller has to lower the extension first.
    EXPECT_FALSE(is_audio_extension("FLAC"));
    // Package folders are recognised in any letter case and with a trailing slash.
    for (char const* package :
         {"/x/Photos Library.photoslibrary", "x.APP", "/a/b.MigratedPhotoLibrary/"})
        EXPECT_TRUE(is_package_folder(package)) << package;
    // "/x/.app" is a hidden name with no extension, and in "x.app.bak" only the last extension
    // counts.
    for (char const* other : {"/x/.app", "/x/app", "/x/..", "/", "x.app.bak"})
        EXPECT_FALSE(is_package_folder(other)) << other;
}

TEST_F(WalkTree, tree_walks_to_exactly_the_expected_files) {
    ::testing::internal::CaptureStderr();
    auto walk = walk_root(m_root, KindFlags::all(), m_cancel);
    std::string const log = ::testing::internal::GetCapturedStderr();
    // A link and its target are one file, offered under the target's own path whichever of
    // the two is met first (v_link.mkv always comes before v.mkv, one folder deeper).
    std::vector<std::string> const expected = {
        "IMG_1.JPG", "a.b/c.jpg",  "book.FB2",  "clip.TS",   "deep/er/est/v.mkv", "hard1.png",
        "hard2.png", "img_1.jpeg", "notes.txt", "song.Opus", "trailing.",         "x.app"};
    // The file x.app is listed because the package rule concerns folders only. README has no dot
    // and is left out, while "trailing." has a dot with nothing after it and is kept. Both hard
    // links appear, but link_to_img.jpg is folded into IMG_1.JPG.
    EXPECT_EQ(relative_sorted(walk.files, m_root), expected);
    // Each file's size and time stand beside it, a link's target's included (the files differ
    // in size).
    ASSERT_EQ(walk.facts.size(), walk.files.size());
    // The two lists run in parallel: facts[i] describes files[i], so whatever replaces or reorders
    // a path must do the same to its facts.
    for (size_t i = 0; i < walk.files.size(); ++i) {
        auto const facts = file_size_and_mtime(walk.files[i]);
        EXPECT_EQ(walk.facts[i].size, facts.size) << walk.files[i];
        EXPECT_EQ(walk.facts[i].mtime, facts.mtime) << walk.files[i];
    }
    EXPECT_TRUE(walk.unreadable_folders.empty());
    EXPECT_FALSE(walk.cut_short);
    // The invalid byte is logged as U+FFFD, which keeps the log itself valid UTF-8.
    EXPECT_NE(log.find("[scan] skip name that is not UTF-8: " + m_root + "/\xEF\xBF\xBD.jpg\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[scan] skip name that is not UTF-8: " + m_root + "/\xEF\xBF\xBD-folder\n"),
              std::string::npos)
        << log;
    // Two lines in total, so hidden entries, nested package folders, broken links and special
    // files are passed over silently.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

TEST_F(WalkTree, kind_flags_select_the_kinds) {
    KindFlags photos;
    photos.photos = true;
    // Hard-linked photos are both listed here too, so selecting kinds does not change the
    // duplicate rules.
    EXPECT_EQ(relative_sorted(walk_root(m_root, photos, m_cancel).files, m_root),
              (std::vector<std::string>{"IMG_1.JPG", "a.b/c.jpg", "hard1.png", "hard2.png",
                                        "img_1.jpeg"}));
    KindFlags audio_documents;
    audio_documents.audio = true;
    audio_documents.documents = true;
    EXPECT_EQ(relative_sorted(walk_root(m_root, audio_documents, m_cancel).files, m_root),
              (std::vector<std::string>{"book.FB2", "song.Opus"}));
    // Default flags select nothing, so a caller has to switch on at least one kind.
    EXPECT_TRUE(walk_root(m_root, KindFlags{}, m_cancel).files.empty());
}

TEST_F(WalkTree, roots_in_package_folders_and_cancelled_walks_yield_nothing) {
    // The second root is not itself named like a package but lies inside one, so the folders above
    // a root are checked as well.
    for (std::string const& root :
         {m_root + "/Photos Library.photoslibrary", m_root + "/x.APP/Contents"}) {
        ::testing::internal::CaptureStderr();
        auto walk = walk_root(root, KindFlags::all(), m_cancel);
        std::string const log = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(walk.files.empty()) << root;
        // Unlike a package met during the walk, one given as the root is logged, and this is the
        // only line written.
        EXPECT_EQ(log, "[SCAN] skip package folder: " + root + "\n");
    }
    // A symbolic link given as the root is followed; a missing root is empty.
    ASSERT_EQ(::symlink((m_root + "/a.b").c_str(), m_folder.file("root_link").c_str()), 0);
    // The listed path keeps the root as it was given and does not show the folder the link leads
    // to.
    EXPECT_EQ(walk_root(m_folder.file("root_link"), KindFlags::all(), m_cancel).files,
              std::vector<std::string>{m_folder.file("root_link") + "/c.jpg"});
    EXPECT_TRUE(walk_root(m_folder.file("missing"), KindFlags::all(), m_cancel).files.empty());
    // A root under a hidden folder is walked normally.
    fs::create_directories(m_folder.path() / ".hidden/r");
    write_file(m_folder.file(".hidden/r/a.jpg"), "a");
    EXPECT_EQ(walk_root(m_folder.file(".hidden/r"), KindFlags::all(), m_cancel).files.size(), 1u);

    m_cancel = true;
    auto cancelled = walk_root(m_root, KindFlags::all(), m_cancel);
    EXPECT_TRUE(cancelled.files.empty());
    EXPECT_TRUE(cancelled.cut_short);
}

TEST_F(WalkTree, roots_of_one_scan_share_duplicate_detection) {
    std::string const real = m_root + "/a.b/c.jpg";
    fs::create_directories(m_folder.path() / "second");
    // The target is an absolute path, so the link resolves from the second folder.
    ASSERT_FALSE(::symlink(real.c_str(), m_folder.file("second/c_link.jpg").c_str()));
    // Whichever root holds the link, the file is offered once, under its own path (a scan
    // that showed the link left the real file out of its results and out of scope).
    for (auto const& roots : {std::vector<std::string>{m_root + "/a.b", m_folder.file("second")},
                              std::vector<std::string>{m_folder.file("second"), m_root + "/a.b"}}) {
        SCOPED_TRACE(roots.front());
        // In the first order the link comes after its file and is dropped. In the second it is met
        // first, and the real file then takes its place.
        EXPECT_EQ(walk_roots(roots, KindFlags::all(), m_cancel).files,
                  std::vector<std::string>{real});
    }
}

TEST_F(WalkTree, unreadable_folder_is_skipped_and_reported) {
    fs::create_directories(fs::path(m_root) / "locked/inside");
    write_file(m_root + "/locked/inside/x.jpg", "x");
    ASSERT_EQ(::chmod((m_root + "/locked").c_str(), 0), 0);
    // The unprivileged child must be able to enter the tree, so its folders are opened up, except
    // the locked one whose mode is under test. symlink_status keeps folder links from being
    // treated as folders.
    for (auto const& entry : fs::recursive_directory_iterator(
             m_folder.path(), fs::directory_options::skip_permission_denied)) {
        if (fs::is_directory(entry.symlink_status()) && entry.path().filename() != "locked")
            ::chmod(entry.path().c_str(), 0755);
    }
    ::chmod(m_folder.path().c_str(), 0755);

    // Run as an unprivileged user: root reads any folder whatever its mode.
    const ChildResult child = run_in_child([&] {
        // Privileges are dropped in the child alone; the parent keeps its own for restoring the
        // mode and cleaning up.
        become_unprivileged();
        std::atomic<bool> cancel{false};
        ::close(STDERR_FILENO);
        auto walk = walk_root(m_root, KindFlags::all(), cancel);
        // The file count comes first, then one line for each unreadable folder.
        std::string text = std::to_string(walk.files.size()) + "\n";
        for (auto const& folder : walk.unreadable_folders)
            text += folder + "\n";
        return text;
    });
    ::chmod((m_root + "/locked").c_str(), 0755);
    // Checked after the mode is restored, because a failure returns here and the temp folder still
    // has to be deletable.
    ASSERT_TRUE(child.exited_cleanly);
    std::string const& text = child.text;
    // The 12 files are those of the untouched tree. The locked folder is named once, and nothing
    // below it is mentioned.
    EXPECT_EQ(text, "12\n" + m_root + "/locked\n");
}

TEST_F(WalkTree, a_cancel_marks_the_walk_cut_short_and_ends_the_later_roots) {
    // The same roots without a cancel give false, so the mark seen later comes from the flag and
    // not from the roots.
    EXPECT_FALSE(
        walk_roots({m_root + "/a.b", m_root + "/deep"}, KindFlags::all(), m_cancel).cut_short);
    m_cancel = true;
    auto const walk = walk_roots({m_root + "/a.b", m_root + "/deep"}, KindFlags::all(), m_cancel);
    EXPECT_TRUE(walk.files.empty());
    // The walk's own mark stays when the shared flag is cleared later (by another scan).
    m_cancel = false;
    EXPECT_TRUE(walk.cut_short);
}

namespace {

// Opens without O_CREAT, as the /proc files it is used for already exist, and sends the text in a
// single write, which the kernel requires for id maps.
void write_text(char const* path, std::string const& text) {
    int const fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

// In a forked (single-threaded) child: a mount namespace of its own, private so nothing leaks
// to the machine, with `source` bind-mounted on `target`. The reason when the machine refuses.
std::optional<std::string> bind_mount_privately(std::string const& source,
                                                std::string const& target) {
    if (::unshare(CLONE_NEWNS) != 0) {
        // Without the privilege, a user namespace of our own grants it.
        uid_t const uid = ::geteuid();
        // Both ids are read before the new user namespace is entered; inside it, until the maps
        // are written, they would read as the overflow id.
        gid_t const gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return std::string("unshare: ") + std::strerror(errno);
        // Without this, an unprivileged process may not write its gid_map, so it has to come
        // first.
        write_text("/proc/self/setgroups", "deny");
        // Maps one id, 0 inside to the caller's own outside: uid 1000 gives "0 1000 1".
        write_text("/proc/self/uid_map", fmt::format("0 {} 1", uid));
        write_text("/proc/self/gid_map", fmt::format("0 {} 1", gid));
    }
    // Must precede the bind mount, which could otherwise spread to the parent namespace through
    // shared mounts.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mount --make-rprivate /: ") + std::strerror(errno);
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return std::string("mount --bind: ") + std::strerror(errno);
    // An empty result means the mount is in place.
    return std::nullopt;
}

} // namespace

// A root bind-mounted on another (or inside another) offered its hard-linked files twice, as
// "exact copies" that are one directory entry: deleting the "copies" removed the kept file.
TEST(WalkBindMount, a_folder_reached_again_through_a_bind_mount_is_listed_once) {
    TempFolder folder;
    std::string const a = folder.file("a"), b = folder.file("b"), c = folder.file("c");
    for (std::string const& name : {a + "/sub", b + "/mnt", c})
        fs::create_directories(name);
    write_file(a + "/h1.jpg", "hard");
    // A link count of 2 makes these two the hard case: the per-file check lets hard links through,
    // so only recognising the folder itself stops them from being listed again.
    ASSERT_EQ(::link((a + "/h1.jpg").c_str(), (a + "/h2.jpg").c_str()), 0);
    write_file(a + "/sub/s.jpg", "single");
    write_file(b + "/b.jpg", "b");

    struct Case {
        char const* what;
        std::string source;
        std::string target;
        // The order matters, since the first path by which a folder is reached is the one that
        // gets listed.
        std::vector<std::string> roots;
        std::vector<std::string> files;
        std::vector<std::string> not_listed;
    };
    // In each case the second way into the folder is reported and its files are not repeated. In
    // the last case the mount covers a/sub, so s.jpg cannot be reached and is absent from the
    // expected files.
    std::vector<Case> const cases = {
        {"a root mounted on another root",
         a,
         c,
         {a, c},
         {a + "/h1.jpg", a + "/h2.jpg", a + "/sub/s.jpg"},
         {c}},
        {"the same, the mount walked first",
         a,
         c,
         {c, a},
         {c + "/h1.jpg", c + "/h2.jpg", c + "/sub/s.jpg"},
         {a}},
        {"a folder of one root mounted inside another",
         a,
         b + "/mnt",
         {a, b},
         {a + "/h1.jpg", a + "/h2.jpg", a + "/sub/s.jpg", b + "/b.jpg"},
         {b + "/mnt"}},
        {"a root mounted inside itself",
         a,
         a + "/sub",
         {a},
         {a + "/h1.jpg", a + "/h2.jpg"},
         {a + "/sub"}},
    };
    for (Case const& c_ : cases) {
        SCOPED_TRACE(c_.what);
        // Each case has its own child, so its mount disappears with the child's namespace and the
        // next case starts from plain folders.
        ChildResult const child = run_in_child([&] {
            // The prefix cannot be confused with a result, whose lines start with F or U.
            if (auto refused = bind_mount_privately(c_.source, c_.target))
                return "SKIP " + *refused;
            std::atomic<bool> cancel{false};
            RootWalk const walk = walk_roots(c_.roots, KindFlags::all(), cancel);
            std::vector<std::string> files = walk.files;
            std::sort(files.begin(), files.end());
            std::string text;
            for (auto const& file : files)
                text += "F" + file + "\n";
            // Left unsorted, which works because each case expects a single such folder.
            for (auto const& not_listed : walk.unreadable_folders)
                text += "U" + not_listed + "\n";
            return text;
        });
        ASSERT_TRUE(child.exited_cleanly);
        // Skipping leaves the whole test at the first refusal, so the remaining cases are not
        // tried.
        if (child.text.starts_with("SKIP "))
            GTEST_SKIP() << "this machine refuses a private bind mount (" << child.text.substr(5)
                         << ")";
        // Built in the child's order, files first and then folders, because the two texts are
        // compared as a whole.
        std::string expected;
        for (auto const& file : c_.files)
            expected += "F" + file + "\n";
        for (auto const& not_listed : c_.not_listed)
            expected += "U" + not_listed + "\n";
        EXPECT_EQ(child.text, expected);
    }
}

TEST(SeenFiles, later_entries_of_one_file_are_dropped_unless_hard_links_or_the_real_file) {
    using Action = SeenFiles::Action;
    struct Case {
        char const* what;
        nlink_t first_links;
        bool first_symlink;
        nlink_t later_links;
        bool later_symlink;
        Action later;
    };
    // The link count separates the first two cases. A file with two links may really have a second
    // directory entry, so it is offered again, while a file with one link met twice must be the
    // same entry reached by another way.
    Case const cases[] = {
        {"hard links", 2, false, 2, false, Action::Append},
        {"bind mount of a single-link file", 1, false, 1, false, Action::Drop},
        {"symlink to a file seen before", 2, false, 2, true, Action::Drop},
        {"file seen before through a symlink", 2, true, 2, false, Action::ReplaceLink},
        {"single-link file seen before through a symlink", 1, true, 1, false, Action::ReplaceLink},
        {"two symlinks to one file", 1, true, 1, true, Action::Drop},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        SeenFiles seen;
        EXPECT_EQ(seen.admit(7, 42, c.first_links, c.first_symlink, 0).action, Action::Append);
        // Inode numbers are unique only within a device, so 42 on device 8 is a new file and is
        // appended.
        EXPECT_EQ(seen.admit(8, 42, 1, false, 1).action, Action::Append); // another device
        auto const later = seen.admit(7, 42, c.later_links, c.later_symlink, 2);
        EXPECT_EQ(later.action, c.later);
        if (later.action == Action::ReplaceLink) {
            // The position is the one passed at the first admit, 0 here and not 2: it tells the
            // caller which list entry to overwrite.
            EXPECT_EQ(later.position, 0u);
        }
    }
    // Once the real file stands in the link's place, further links are dropped and further
    // hard links offered.
    SeenFiles seen;
    EXPECT_EQ(seen.admit(7, 42, 2, true, 5).action, Action::Append);
    // The position passed is 6 from here on: the first file took place 5, and neither a
    // replacement nor a drop lengthens the list.
    EXPECT_EQ(seen.admit(7, 42, 2, false, 6).action, Action::ReplaceLink);
    EXPECT_EQ(seen.admit(7, 42, 2, true, 6).action, Action::Drop);
    // The same arguments gave ReplaceLink two calls earlier. Now the real file is on record, so
    // this counts as a further hard link.
    EXPECT_EQ(seen.admit(7, 42, 2, false, 6).action, Action::Append);
}
