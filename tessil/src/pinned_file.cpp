/*
 * Opens files so that later checks and reads concern the same file, even if its path is meanwhile
 * renamed or replaced. pin_file holds an O_PATH handle and takes both the facts and the real path
 * from it; open_pinned_for_reading then reopens that handle, not the path.
 * open_linkless_for_reading instead refuses a path with a symbolic link in any component.
 */
#include "tessil/pinned_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace tessil {

namespace {

std::string descriptor_link(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

PinnedFile failed(int error_number) {
    PinnedFile file;
    file.error = error_number;
    return file;
}

} // namespace

PinnedFile pin_file(const std::filesystem::path& path, PinLinks links) {
    // O_PATH only locates the file: a FIFO does not block and a device is not started.
    int flags = O_PATH | O_CLOEXEC;
    if (links == PinLinks::KeepLast)
        flags |= O_NOFOLLOW;
    if (path.empty())
        return failed(ENOENT);
    OwnedFd handle(retry_on_interrupt([&] { return ::open(path.c_str(), flags); }));
    if (!handle.valid())
        return failed(errno);
    PinnedFile file;
    if (::fstat(handle.get(), &file.info) != 0)
        return failed(errno);
    // An unlinked file's name reads "... (deleted)": no path to judge it by.
    if (file.info.st_nlink == 0)
        return failed(ENOENT);
    char buffer[PATH_MAX];
    auto length = ::readlink(descriptor_link(handle.get()).c_str(), buffer, sizeof buffer);
    if (length < 0)
        return failed(errno);
    // readlink cuts a long name silently and adds no terminator, so a full buffer counts as
    // truncated.
    if (static_cast<size_t>(length) >= sizeof buffer || buffer[0] != '/')
        return failed(ENAMETOOLONG);
    file.real_path = std::string(buffer, static_cast<size_t>(length));
    file.handle = std::move(handle);
    return file;
}

ErrorOr<OwnedFd> open_pinned_for_reading(const PinnedFile& file) {
    if (!file.valid())
        return os_error(EBADF);
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
    return open_fd(descriptor_link(file.handle.get()).c_str(),
                   O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

ErrorOr<LinklessFile> open_linkless_for_reading(const char* path) {
    // Zeroed because openat2 rejects a stray mode when no file is created.
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // glibc 2.36 has no wrapper for openat2.
    LinklessFile file;
    file.handle = OwnedFd(static_cast<int>(retry_on_interrupt(
        [&] { return ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how); })));
    if (!file.handle.valid())
        return os_error(errno);
    if (::fstat(file.handle.get(), &file.info) != 0)
        return os_error(errno);
    return file;
}

} // namespace tessil
