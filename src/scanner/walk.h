#pragma once

#include <atomic>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "files/file_kind.h"

namespace pairwick {

// The files a walk has offered, by device and inode, so that one file reached twice (through
// a symbolic link or a bind mount) is offered once. Hard links stay separate files.
class SeenFiles {
  public:
    // True when the entry is new or another hard link of a file seen before.
    bool admit(dev_t device, ino_t inode, nlink_t links, bool is_symlink);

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
    std::unordered_map<Key, bool, KeyHash> m_first_was_symlink;
};

struct RootWalk {
    // Accepted regular files, in walk order, under the root as given.
    std::vector<std::string> files;
    // Folders that could not be listed: what lies below them is unknown, not gone.
    std::vector<std::string> unreadable_folders;
};

// Lists the regular files under `root` whose kind is enabled, leaving out hidden entries,
// package folders, names that are not valid UTF-8, and anything that is not a regular file.
// Stops early with what it has when `cancel` is set. Pass `seen` to share duplicate
// detection between the roots of one scan.
RootWalk walk_root(std::string const& root, KindFlags flags, std::atomic<bool> const& cancel,
                   SeenFiles* seen = nullptr);

} // namespace pairwick
