#include "media_server/vfile_decision_cache.h"

#include <functional>
#include <mutex>

#include <sys/stat.h>

namespace pairwick {

namespace {

// Whether a decision on `file`, opened through `path`, may be kept: the path must be the file's
// real path, so the rules' resolved folders are the path's own folders.
bool keepable(const tessil::PinnedFile& file, std::string_view path) {
    return file.valid() && file.real_path.native() == path;
}

bool same_file(const tessil::PinnedFile& file, dev_t device, ino_t inode) {
    return file.info.st_dev == device && file.info.st_ino == inode;
}

} // namespace

VfileDecisionCache::Shard& VfileDecisionCache::shard_of(std::string_view path) {
    return m_shards[std::hash<std::string_view>{}(path) % m_shards.size()];
}

std::optional<VfileDecisionCache::Entry> VfileDecisionCache::entry_of(const std::string& path) {
    Shard& shard = shard_of(path);
    std::shared_lock lock(shard.mutex);
    auto found = shard.entries.find(path);
    if (found == shard.entries.end())
        return std::nullopt;
    return found->second;
}

std::optional<tessil::LinklessFile>
VfileDecisionCache::known_allowed(const std::optional<MediaAccess>& access,
                                  const std::string& path) {
    if (!access || !access->version)
        return std::nullopt;
    // The count first: whatever changes after it was read shows in the next request's count.
    uint64_t version = access->version();
    auto entry = entry_of(path);
    if (!entry || !entry->allowed || !entry->regular || entry->version != version)
        return std::nullopt;
    // A kept path was the file's real path, so with no link on the way it still leads to the
    // same place; the inode then tells that it is the same file there. Anything else (a link or
    // folder swapped in, another file renamed over it) is decided afresh.
    auto opened = tessil::open_linkless_for_reading(path.c_str());
    if (opened.is_error())
        return std::nullopt;
    auto file = opened.release_value();
    if (file.info.st_dev != entry->device || file.info.st_ino != entry->inode)
        return std::nullopt;
    return file;
}

VfileDecision VfileDecisionCache::decide(const MediaFolders& folders,
                                         const std::optional<MediaAccess>& access,
                                         std::string_view path) {
    if (!access || !access->version)
        return decide_vfile(folders, access, path);
    uint64_t version = access->version();
    if (auto entry = entry_of(std::string(path)); entry && entry->version == version) {
        auto file = tessil::pin_file(std::string(path), tessil::PinLinks::Follow);
        if (keepable(file, path) && same_file(file, entry->device, entry->inode)) {
            VfileDecision kept{.allowed = entry->allowed};
            if (entry->allowed)
                kept.file = std::move(file);
            return kept;
        }
    }
    auto decision = decide_vfile(folders, access, path);
    // Only decisions on an opened file are kept: an allowed temporary file that does not exist
    // yet is decided again when it does.
    if (decision.file && keepable(*decision.file, path)) {
        Entry entry{decision.file->info.st_dev, decision.file->info.st_ino, version,
                    decision.allowed, S_ISREG(decision.file->info.st_mode)};
        Shard& shard = shard_of(path);
        std::unique_lock lock(shard.mutex);
        if (shard.entries.size() >= kShardEntries)
            shard.entries.clear();
        shard.entries.insert_or_assign(std::string(path), entry);
    }
    return decision;
}

} // namespace pairwick
