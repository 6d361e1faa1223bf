#include "fileops/safe_move.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pairwick {

namespace fs = std::filesystem;
using tessil::Error;
using tessil::ErrorOr;

std::string os_error_text(int error_number) {
    return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

fs::path part_path_of(const fs::path& destination) {
    fs::path part = destination;
    part += ".nx-part";
    return part;
}

namespace {

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }

  private:
    int m_fd;
};

Error last_os_error() {
    return Error(os_error_text(errno));
}

ErrorOr<void> sync_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR)
            return last_os_error();
    }
    return {};
}

// A rename is durable only once the folder that holds the new name is synced.
ErrorOr<void> sync_folder_of(const fs::path& path) {
    fs::path folder = path.parent_path();
    if (folder.empty())
        folder = ".";
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        return last_os_error();
    return sync_fd(fd.get());
}

enum class RenameResult { Done, Taken, Failed };

// Renames without replacing: renameat2(RENAME_NOREPLACE), or link + unlink on file systems
// that refuse the flag.
RenameResult rename_no_replace(const fs::path& from, const fs::path& to, int& error_number) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return RenameResult::Done;
    error_number = errno;
    if (error_number == EEXIST)
        return RenameResult::Taken;
    if (error_number != EINVAL && error_number != ENOSYS)
        return RenameResult::Failed;
    if (::link(from.c_str(), to.c_str()) == 0) {
        if (::unlink(from.c_str()) != 0) {
            error_number = errno;
            ::unlink(to.c_str());
            return RenameResult::Failed;
        }
        return RenameResult::Done;
    }
    error_number = errno;
    return error_number == EEXIST ? RenameResult::Taken : RenameResult::Failed;
}

ErrorOr<void> copy_content(int from, int to, uint64_t size) {
    if (::ioctl(to, FICLONE, from) == 0)
        return {};
    uint64_t copied = 0;
    bool use_copy_range = true;
    std::vector<char> buffer;
    while (copied < size) {
        if (use_copy_range) {
            ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, size - copied, 0);
            if (n > 0) {
                copied += static_cast<uint64_t>(n);
                continue;
            }
            if (n == 0)
                break;
            if (errno == EINTR)
                continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
                return last_os_error();
            use_copy_range = false;
            buffer.resize(1 << 20);
        }
        ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return last_os_error();
        }
        if (n == 0)
            break;
        for (ssize_t written = 0; written < n;) {
            ssize_t w = ::write(to, buffer.data() + written, static_cast<size_t>(n - written));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return last_os_error();
            }
            written += w;
        }
        copied += static_cast<uint64_t>(n);
    }
    return {};
}

ErrorOr<MoveOutcome> copy_then_move(const fs::path& from, const fs::path& to,
                                    const fs::path& part) {
    FileDescriptor source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.valid())
        return last_os_error();
    struct stat source_stat {};
    if (::fstat(source.get(), &source_stat) != 0)
        return last_os_error();
    const auto source_size = static_cast<uint64_t>(source_stat.st_size);

    // O_EXCL: a leftover or foreign file under the temporary name is never overwritten.
    FileDescriptor copy(
        ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, source_stat.st_mode & 07777));
    if (!copy.valid())
        return last_os_error();
    TRY(copy_content(source.get(), copy.get(), source_size));
    ::fchmod(copy.get(), source_stat.st_mode & 07777);
    const struct timespec times[2] = {source_stat.st_atim, source_stat.st_mtim};
    ::futimens(copy.get(), times);
    TRY(sync_fd(copy.get()));

    struct stat copy_stat {};
    if (::fstat(copy.get(), &copy_stat) != 0)
        return last_os_error();
    if (static_cast<uint64_t>(copy_stat.st_size) != source_size)
        return Error::formatted("размер копии {} ≠ {}, источник сохранён",
                                static_cast<uint64_t>(copy_stat.st_size), source_size);

    int error_number = 0;
    switch (rename_no_replace(part, to, error_number)) {
    case RenameResult::Done:
        break;
    case RenameResult::Taken:
        ::unlink(part.c_str());
        return MoveOutcome::DestinationTaken;
    case RenameResult::Failed:
        return Error(os_error_text(error_number));
    }
    // The copy must be durable under its final name before the only other copy goes.
    TRY(sync_folder_of(to));
    if (::unlink(from.c_str()) != 0)
        return last_os_error();
    (void)sync_folder_of(from);
    return MoveOutcome::Moved;
}

} // namespace

ErrorOr<MoveOutcome> move_file_safely(const fs::path& from, const fs::path& to) {
    int error_number = 0;
    switch (rename_no_replace(from, to, error_number)) {
    case RenameResult::Done:
        return MoveOutcome::Moved;
    case RenameResult::Taken:
        return MoveOutcome::DestinationTaken;
    case RenameResult::Failed:
        break;
    }
    const fs::path part = part_path_of(to);
    struct stat part_stat {};
    const bool part_was_there = ::lstat(part.c_str(), &part_stat) == 0;
    auto result = copy_then_move(from, to, part);
    if (result.is_error() && !part_was_there)
        ::unlink(part.c_str());
    return result;
}

} // namespace pairwick
