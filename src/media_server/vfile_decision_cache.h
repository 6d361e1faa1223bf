#pragma once

// The access rule's decisions on local files, kept so that a player scrubbing through a video
// does not resolve every folder of its path and ask the catalogue for every range. A decision is
// kept only for a path that names the opened file itself (no link on its way, so the path is the
// file's real path) and only for that file (its device and inode); it holds until the count of
// `MediaAccess::version` changes, which catalogue commits and stored scans do.

#include <array>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <sys/types.h>

#include "media_server/media_access.h"

namespace pairwick {

class VfileDecisionCache {
  public:
    // decide_vfile's decision, kept or taken now (and kept). Blocking: runs on the pool.
    VfileDecision decide(const MediaFolders& folders, const std::optional<MediaAccess>& access,
                         std::string_view path);

    // The file `path` names, opened for reading, when a kept decision allowed that very file
    // (same device and inode, reached with no link on the way) and the count has not moved;
    // otherwise none. Only a path decided before is opened, so a path never seen costs no
    // file-system call here; a kept answer costs one open and one status read.
    std::optional<tessil::LinklessFile> known_allowed(const std::optional<MediaAccess>& access,
                                                      const std::string& path);

    // Paths kept per shard before the shard starts afresh: a client asking for many paths
    // holds only this much.
    static constexpr size_t kShardEntries = 1024;

  private:
    struct Entry {
        dev_t device = 0;
        ino_t inode = 0;
        uint64_t version = 0;
        bool allowed = false;
        // Only a regular file is ever opened for reading by its path: a FIFO or a device
        // decided on is left to the pinned way, which opens nothing.
        bool regular = false;
    };
    struct Shard {
        std::shared_mutex mutex;
        std::unordered_map<std::string, Entry> entries;
    };
    Shard& shard_of(std::string_view path);
    std::optional<Entry> entry_of(const std::string& path);

    std::array<Shard, 16> m_shards;
};

} // namespace pairwick
