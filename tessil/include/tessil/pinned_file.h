#pragma once

// A file opened once and then judged by what was opened. Access rules that resolve a path and
// open it afterwards can be fooled by a link or folder swapped in between; a pinned file's
// descriptor names one file for good, its real path is read from that descriptor, and its bytes
// are read through the same descriptor.

#include <filesystem>

#include <sys/stat.h>

#include "tessil/fd.h"

namespace tessil {

enum class PinLinks {
    // Links anywhere on the way, the last component included, are followed.
    Follow,
    // A link as the last component is pinned as the link itself (so it is no regular file).
    KeepLast,
};

struct PinnedFile {
    // O_PATH: pinning opens nothing for reading, so a device or FIFO reacts to no open.
    OwnedFd handle;
    // Where the file lies, every link resolved, as the system names the opened file.
    std::filesystem::path real_path;
    struct stat info {};
    // 0, or the errno of the failed open or look-up (the handle is then invalid): callers tell
    // a missing file (ENOENT, ENOTDIR) from a refused one.
    int error = 0;

    bool valid() const { return handle.valid(); }
};

// Pins `path`. A file with no name left (unlinked since) counts as missing.
PinnedFile pin_file(const std::filesystem::path& path, PinLinks links);

// Opens the pinned file itself for reading (non-blocking, close-on-exec, no controlling
// terminal), whatever its path names by now.
ErrorOr<OwnedFd> open_pinned_for_reading(const PinnedFile& file);

// A file opened for reading through a path with no link on its way, and its status.
struct LinklessFile {
    OwnedFd handle;
    struct stat info {};
};

// Opens `path` for reading (as open_pinned_for_reading) in one call, only when no component of
// it is a link: for a path already known to be some regular file's real path, the path still
// names that file when the device and inode match. Fails when a link is on the way, and where the
// system cannot tell (no openat2), so callers fall back to pinning.
ErrorOr<LinklessFile> open_linkless_for_reading(const char* path);

} // namespace tessil
