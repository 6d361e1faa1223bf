#pragma once

#include <atomic>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "files/digests.h"
#include "files/file_kind.h"

namespace pairwick {

// The files a walk has offered, by device and inode, so that one file reached twice (through
// a symbolic link or a bind mount) is offered once. Hard links stay separate files.
class SeenFiles {
  public:
    enum class Action {
        Append,
        Drop,
        // The file was offered before under a symbolic link: its own path takes the link's
        // place, so that the scan shows (and may act on) the real file, not the link.
        ReplaceLink,
    };
    struct Admission {
        Action action;
        // For ReplaceLink: where the link's entry sits in the walk's list.
        size_t position{0};
    };

    // What to do with a regular file met through an entry (a link or not) that would become
    // item `next_position` of the walk's list.
    Admission admit(dev_t device, ino_t inode, nlink_t links, bool is_symlink,
                    size_t next_position);

  private:
    struct Key {
        dev_t device;
        ino_t inode;
        bool operator==(Key const&) const = default;
    };
    struct KeyHash {
        size_t operator()(Key const& key) const {
            return std::hash<uint64_t>()(uint64_t(key.inode) * 0x9E3779B97F4A7C15ull ^
                                         uint64_t(key.device));
        }
    };
    struct Offered {
        bool is_symlink;
        size_t position;
    };
    std::unordered_map<Key, Offered, KeyHash> m_offered;
};

struct RootWalk {
    // Accepted regular files, in walk order, under the roots as given.
    std::vector<std::string> files;
    // The size and modification time of each of `files`, as the walk read them.
    std::vector<FileSizeAndMtime> facts;
    // Folders whose contents the walk did not list (they could not be listed, or they were
    // listed before under another name): what lies below them is unknown, not gone.
    std::vector<std::string> unreadable_folders;
    // The cancel flag stopped the walk: `files` lacks files that still exist.
    bool cut_short{false};
};

// Lists the regular files under `root` whose kind is enabled, leaving out hidden entries,
// package folders, names that are not valid UTF-8, and anything that is not a regular file.
// Stops early with what it has when `cancel` is set.
RootWalk walk_root(std::string const& root, KindFlags flags, std::atomic<bool> const& cancel);

// The walk of every root of one scan, in order, into one list: a file or a folder reached
// again under another root (a symbolic link, a bind mount) is offered once. Blocks: run it on
// the blocking pool.
RootWalk walk_roots(std::vector<std::string> const& roots, KindFlags flags,
                    std::atomic<bool> const& cancel);

} // namespace pairwick
