#include "scanner/walk.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <set>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "files/path_text.h"
#include "tessil/fd.h"
#include "tessil/log.h"

namespace pairwick {

SeenFiles::Admission SeenFiles::admit(dev_t device, ino_t inode, nlink_t links, bool is_symlink,
                                      size_t next_position) {
    auto [it, inserted] =
        m_offered.try_emplace(Key{device, inode}, Offered{is_symlink, next_position});
    if (inserted)
        return {Action::Append};
    if (is_symlink)
        return {Action::Drop};
    if (it->second.is_symlink) {
        it->second.is_symlink = false;
        return {Action::ReplaceLink, it->second.position};
    }
    // Another name of a file with one link is the same directory entry reached twice.
    return {links <= 1 ? Action::Drop : Action::Append};
}

namespace {

std::string join(std::string_view folder, std::string_view name) {
    std::string path;
    path.reserve(folder.size() + 1 + name.size());
    path.append(folder);
    if (path.empty() || path.back() != '/')
        path += '/';
    path.append(name);
    return path;
}

void log_skipped_name(std::string_view path) {
    tessil::log_error_line(fmt::format("[scan] skip name that is not UTF-8: {}", lossy_utf8(path)));
}

bool is_pseudo_file_system(int fd) {
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0)
        return false;
    return info.f_type == PROC_SUPER_MAGIC || info.f_type == SYSFS_MAGIC;
}

// A scan root inside a package folder (an application bundle, a photo library) yields nothing.
bool lies_in_package_folder(std::string const& root) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(root.c_str(), nullptr),
                                                         &std::free);
    std::string path = resolved ? std::string(resolved.get()) : root;
    while (true) {
        struct stat status {};
        if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
            is_package_folder(path))
            return true;
        auto const slash = path.find_last_of('/');
        if (slash == std::string::npos || path == "/")
            return false;
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
}

class Walker {
  public:
    Walker(KindFlags flags, std::atomic<bool> const& cancel, RootWalk& out)
        : m_flags(flags), m_cancel(cancel), m_out(out) {}

    void run(std::string const& root) {
        // The root itself is followed when it is a symbolic link; nothing below it is.
        list_folder(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        while (!m_pending.empty() && !cancelled()) {
            std::string folder = std::move(m_pending.back());
            m_pending.pop_back();
            list_folder(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
    }

  private:
    bool cancelled() {
        if (m_cancel.load(std::memory_order_seq_cst))
            m_out.cut_short = true;
        return m_out.cut_short;
    }

    // Any failure to list a folder, or to look at one of its entries, makes it unreadable:
    // what lies below it is unknown, and the prune must not take it for gone. A folder that
    // vanished or ran into a full descriptor table (EMFILE) is no exception.
    void list_folder(std::string const& path, int open_flags) {
        tessil::OwnedFd fd(::open(path.c_str(), open_flags));
        if (!fd.valid()) {
            m_out.unreadable_folders.push_back(path);
            return;
        }
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0) {
            m_out.unreadable_folders.push_back(path);
            return;
        }
        // A folder reached twice (a bind mount of an ancestor or of another root) is listed
        // once: its files listed again would be "copies" that are one directory entry. Under
        // this name its contents are not listed, so the prune keeps their rows.
        if (!m_seen_folders.insert({status.st_dev, status.st_ino}).second) {
            m_out.unreadable_folders.push_back(path);
            return;
        }
        // The kernel's pseudo file systems are never listed.
        if (is_pseudo_file_system(fd.get()))
            return;
        DIR* dir = ::fdopendir(fd.get());
        if (!dir) {
            m_out.unreadable_folders.push_back(path);
            return;
        }
        fd.release(); // the listing owns it now
        size_t const first_subfolder = m_pending.size();
        bool entries_unreadable = false;
        while (true) {
            errno = 0;
            dirent* entry = ::readdir(dir);
            if (!entry) {
                if (errno != 0)
                    entries_unreadable = true;
                break;
            }
            std::string_view const name(entry->d_name);
            if (name == "." || name == "..")
                continue;
            if (cancelled())
                break;
            if (!visit_entry(path, ::dirfd(dir), entry->d_name, entry->d_type))
                entries_unreadable = true;
        }
        ::closedir(dir);
        if (entries_unreadable)
            m_out.unreadable_folders.push_back(path);
        // Subfolders are walked in the order they were listed.
        std::reverse(m_pending.begin() + static_cast<std::ptrdiff_t>(first_subfolder),
                     m_pending.end());
    }

    // False when the entry could not be looked at (a folder listed but not entered, `r`
    // without `x`, gives EACCES here); an entry that vanished or a dangling or looping link
    // is simply not a file.
    bool visit_entry(std::string const& folder, int folder_fd, char const* c_name,
                     unsigned char type) {
        std::string_view const name(c_name);
        if (type == DT_UNKNOWN) {
            struct stat status {};
            if (::fstatat(folder_fd, c_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                return errno == ENOENT;
            type = S_ISDIR(status.st_mode)   ? DT_DIR
                   : S_ISLNK(status.st_mode) ? DT_LNK
                   : S_ISREG(status.st_mode) ? DT_REG
                                             : DT_FIFO;
        }
        if (type == DT_DIR) {
            visit_folder(folder, name);
            return true;
        }
        if (type != DT_REG && type != DT_LNK)
            return true;
        // Hidden files are skipped before anything else is read of them.
        if (name.front() == '.')
            return true;
        if (!is_valid_utf8(name)) {
            log_skipped_name(join(folder, name));
            return true;
        }
        auto const extension = raw_extension_of(name);
        if (!extension || !m_flags.allows(file_kind_of_extension(to_lower_full(*extension))))
            return true;
        // Follows a symbolic link: a link to a regular file is accepted under its own path;
        // links to folders, devices, FIFOs, sockets and dangling or looping links are not.
        struct stat status {};
        if (::fstatat(folder_fd, c_name, &status, 0) != 0)
            return errno == ENOENT || errno == ELOOP || (type == DT_LNK && errno == ENOTDIR);
        if (!S_ISREG(status.st_mode))
            return true;
        auto const admission = m_seen.admit(status.st_dev, status.st_ino, status.st_nlink,
                                            type == DT_LNK, m_out.files.size());
        switch (admission.action) {
        case SeenFiles::Action::Append:
            m_out.files.push_back(join(folder, name));
            m_out.facts.push_back(size_and_mtime_of(status));
            break;
        case SeenFiles::Action::ReplaceLink:
            // The link was followed to this same file: its facts stand.
            m_out.files[admission.position] = join(folder, name);
            break;
        case SeenFiles::Action::Drop:
            break;
        }
        return true;
    }

    void visit_folder(std::string const& folder, std::string_view name) {
        // Hidden folders hold only hidden files, none of which is returned.
        if (name.front() == '.' || is_package_folder(name))
            return;
        std::string path = join(folder, name);
        if (!is_valid_utf8(name)) {
            log_skipped_name(path);
            return;
        }
        m_pending.push_back(std::move(path));
    }

    KindFlags m_flags;
    std::atomic<bool> const& m_cancel;
    RootWalk& m_out;
    std::vector<std::string> m_pending;
    // Shared by every root of the walk.
    SeenFiles m_seen;
    std::set<std::pair<dev_t, ino_t>> m_seen_folders;
};

} // namespace

RootWalk walk_roots(std::vector<std::string> const& roots, KindFlags flags,
                    std::atomic<bool> const& cancel) {
    RootWalk out;
    Walker walker(flags, cancel, out);
    for (std::string const& root : roots) {
        if (out.cut_short)
            break;
        if (!is_valid_utf8(root)) {
            log_skipped_name(root);
            continue;
        }
        if (lies_in_package_folder(root)) {
            tessil::log_error_line(fmt::format("[SCAN] skip package folder: {}", root));
            continue;
        }
        walker.run(root);
    }
    return out;
}

RootWalk walk_root(std::string const& root, KindFlags flags, std::atomic<bool> const& cancel) {
    return walk_roots({root}, flags, cancel);
}

} // namespace pairwick
