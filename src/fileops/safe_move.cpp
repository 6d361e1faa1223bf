/*
 * Moves a file without replacing anything at the destination: a plain rename where that works,
 * otherwise a copy that takes over from the source in stages. The stages must run in order:
 * start_move writes the copy under a temporary name, sync_copies makes its content durable,
 * place_copy gives it its final name, and finish_moves removes the source. PendingCopy and then
 * PlacedCopy carry the source's identity between them, so the last stage can tell whether the
 * source is still the file that was copied. Batches call the stages themselves to share folder
 * syncs; move_file_safely runs them for one file.
 */
#include "fileops/safe_move.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <span>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tessil/fd.h"

namespace pairwick {

namespace fs = std::filesystem;
using tessil::Error;
using tessil::ErrorOr;
using tessil::last_os_error;
using tessil::OwnedFd;

// The suffix goes after the whole name, so "/b/a.pdf" gives "/b/a.pdf.nx-part". Staying in the
// destination's folder lets place_copy finish with a rename. The journal replay cuts the same 8
// characters off to find the final name again.
fs::path part_path_of(const fs::path& destination) {
    fs::path part = destination;
    part += ".nx-part";
    return part;
}

namespace {

ErrorOr<void> sync_fd(int fd) {
    if (tessil::retry_on_interrupt([fd] { return ::fsync(fd); }) != 0)
        return last_os_error();
    return {};
}

// A rename or removal is durable only once the folder that holds the name is synced.
ErrorOr<void> sync_folder(const fs::path& folder) {
    // A folder can only be opened for reading, which is enough for fsync.
    OwnedFd const fd = TRY(tessil::open_fd(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return sync_fd(fd.get());
}

// Taken is kept apart from Failed because the caller answers it with another name, while
// start_move answers Failed with a copy.
enum class RenameResult { Done, Taken, Failed };

// Renames without replacing: renameat2(RENAME_NOREPLACE), or link + unlink on file systems
// that refuse the flag.
RenameResult rename_no_replace(const fs::path& from, const fs::path& to, int& error_number) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return RenameResult::Done;
    error_number = errno;
    if (error_number == EEXIST)
        return RenameResult::Taken;
    // Only these two errors mean that the flag was refused. Others, such as EXDEV between volumes,
    // would not be helped by a hard link.
    if (error_number != EINVAL && error_number != ENOSYS)
        return RenameResult::Failed;
    // link fails with EEXIST when the name exists, so this way does not replace a file either.
    if (::link(from.c_str(), to.c_str()) == 0) {
        if (::unlink(from.c_str()) != 0) {
            // Saved before the next unlink can overwrite errno. The new name is withdrawn so that
            // the file does not stay under two names.
            error_number = errno;
            ::unlink(to.c_str());
            return RenameResult::Failed;
        }
        return RenameResult::Done;
    }
    error_number = errno;
    return error_number == EEXIST ? RenameResult::Taken : RenameResult::Failed;
}

// A clone where the volume shares blocks, else the kernel's copy within a file system, else its
// copy between two (no buffer of ours), else reads and writes.
ErrorOr<void> copy_content(int from, int to, uint64_t size) {
    if (::ioctl(to, FICLONE, from) == 0)
        return {};
    enum class Way { CopyRange, SendFile, ReadWrite };
    // The way only moves forward through the enum. The calls pass no offsets, so both descriptors
    // advance as they copy and the next way continues where the last one stopped.
    Way way = Way::CopyRange;
    uint64_t copied = 0;
    std::vector<char> buffer;
    auto unsupported = [] {
        return errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL;
    };
    while (copied < size) {
        if (way != Way::ReadWrite) {
            // At most 1 GiB is asked for per call, so 2.5 GiB takes at least three calls.
            const size_t left = static_cast<size_t>(std::min<uint64_t>(size - copied, 1u << 30));
            ssize_t n = tessil::retry_on_interrupt([&] {
                return way == Way::CopyRange
                           ? ::copy_file_range(from, nullptr, to, nullptr, left, 0)
                           : ::sendfile(to, from, nullptr, left);
            });
            if (n > 0) {
                copied += static_cast<uint64_t>(n);
                continue;
            }
            // The source ended before the size read at the start. This is not an error here;
            // sync_copy compares the sizes and reports it.
            if (n == 0)
                break;
            if (!unsupported())
                return last_os_error();
            way = way == Way::CopyRange ? Way::SendFile : Way::ReadWrite;
            // Sized once, to what is left or 1 MiB, whichever is smaller. It cannot be empty,
            // because the loop runs only while bytes are left; an empty buffer would make a read
            // look like the end of the file.
            if (way == Way::ReadWrite)
                buffer.resize(static_cast<size_t>(std::min<uint64_t>(size - copied, 1 << 20)));
            continue;
        }
        ssize_t n = tessil::read_some(from, std::as_writable_bytes(std::span(buffer)));
        if (n < 0)
            return last_os_error();
        if (n == 0)
            break;
        if (int error = tessil::write_all(to, buffer.data(), static_cast<size_t>(n)); error != 0)
            return tessil::os_error(error);
        copied += static_cast<uint64_t>(n);
    }
    return {};
}

ErrorOr<void> copy_to_part(const fs::path& from, const fs::path& to, const fs::path& part,
                           std::optional<PendingCopy>& pending) {
    OwnedFd const source = TRY(tessil::open_fd(from.c_str(), O_RDONLY | O_CLOEXEC));
    // Read from the open descriptor and before the copying, so that it describes the very file
    // being read and a later change to it shows up as a difference in remove_unchanged_source.
    struct stat source_stat {};
    if (::fstat(source.get(), &source_stat) != 0)
        return last_os_error();

    // O_EXCL: a leftover or foreign file under the temporary name is never overwritten.
    OwnedFd copy = TRY(tessil::open_fd(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                       source_stat.st_mode & 07777));
    TRY(copy_content(source.get(), copy.get(), static_cast<uint64_t>(source_stat.st_size)));
    ::fchmod(copy.get(), source_stat.st_mode & 07777);
    // Set after the content, since writing would move the modification time again.
    const struct timespec times[2] = {source_stat.st_atim, source_stat.st_mtim};
    ::futimens(copy.get(), times);
    // The descriptor stays open for sync_copy. `pending` is filled only here, so after a failure
    // above it remains empty.
    pending = PendingCopy{from,
                          to,
                          std::move(copy),
                          source_stat.st_dev,
                          source_stat.st_ino,
                          source_stat.st_size,
                          source_stat.st_mtim};
    return {};
}

ErrorOr<void> sync_copy(const PendingCopy& pending) {
    TRY(sync_fd(pending.copy.get()));
    struct stat copy_stat {};
    if (::fstat(pending.copy.get(), &copy_stat) != 0)
        return last_os_error();
    // Catches a source that shrank or grew while it was read: if 1000 bytes were expected and 900
    // arrived, the move fails with the source still in place.
    if (copy_stat.st_size != pending.size)
        return Error::formatted("размер копии {} ≠ {}, источник сохранён",
                                static_cast<uint64_t>(copy_stat.st_size),
                                static_cast<uint64_t>(pending.size));
    return {};
}

// What was written to the source during the copy is not in the copy: a source that changed, or
// whose name now holds another file, stays, and the copy goes.
ErrorOr<void> remove_unchanged_source(const PlacedCopy& placed, bool& copy_removed) {
    struct stat now {};
    if (::stat(placed.source.c_str(), &now) != 0)
        return last_os_error();
    if (now.st_dev != placed.device || now.st_ino != placed.inode || now.st_size != placed.size ||
        now.st_mtim.tv_sec != placed.mtime.tv_sec || now.st_mtim.tv_nsec != placed.mtime.tv_nsec) {
        ::unlink(placed.destination.c_str());
        // Tells finish_moves to sync the destination folder again, now for the removal.
        copy_removed = true;
        return Error(std::string(kSourceChangedDuringMove));
    }
    if (::unlink(placed.source.c_str()) != 0)
        return last_os_error();
    return {};
}

// A bare name such as "a.pdf" has an empty parent path, which cannot be opened; "." stands for the
// same folder.
fs::path folder_of(const fs::path& path) {
    fs::path folder = path.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

} // namespace

// Moved has two meanings: with `pending` empty the rename did the whole move, with `pending` set
// only the temporary copy exists and the source is still in place until the later stages run.
ErrorOr<MoveOutcome> start_move(const fs::path& from, const fs::path& to,
                                std::optional<PendingCopy>& pending) {
    pending.reset();
    int error_number = 0;
    switch (rename_no_replace(from, to, error_number)) {
    case RenameResult::Done:
        return MoveOutcome::Moved;
    case RenameResult::Taken:
        return MoveOutcome::DestinationTaken;
    // Whatever the reason, a copy is tried, and if that fails too its own error is the one
    // reported.
    case RenameResult::Failed:
        break;
    }
    const fs::path part = part_path_of(to);
    struct stat part_stat {};
    // Looked up before copying: when the name was already in use, O_EXCL makes the copy fail, and
    // the cleanup below must not delete that other file.
    const bool part_was_there = ::lstat(part.c_str(), &part_stat) == 0;
    auto copied = copy_to_part(from, to, part, pending);
    if (copied.is_error()) {
        if (!part_was_there)
            ::unlink(part.c_str());
        return copied.error();
    }
    return MoveOutcome::Moved;
}

// Results match `pending` by index. A copy that fails is discarded here and does not stop the
// others.
std::vector<ErrorOr<void>> sync_copies(std::span<PendingCopy> pending) {
    std::vector<ErrorOr<void>> results;
    results.reserve(pending.size());
    for (PendingCopy& copy : pending) {
        results.push_back(sync_copy(copy));
        if (results.back().is_error())
            discard_copy(copy);
    }
    return results;
}

// The temporary name comes from pending.destination, not from `to`, so a caller can retry with
// other names while the copy keeps its first one. DestinationTaken leaves `pending` usable for
// that.
ErrorOr<MoveOutcome> place_copy(PendingCopy& pending, const fs::path& to,
                                std::optional<PlacedCopy>& placed) {
    placed.reset();
    int error_number = 0;
    switch (rename_no_replace(part_path_of(pending.destination), to, error_number)) {
    case RenameResult::Done:
        break;
    case RenameResult::Taken:
        return MoveOutcome::DestinationTaken;
    case RenameResult::Failed:
        return tessil::os_error(error_number);
    }
    // discard_copy takes an open descriptor as the sign that the temporary file is still there;
    // closing it makes a later discard do nothing.
    pending.copy.reset();
    placed =
        PlacedCopy{pending.source, to, pending.device, pending.inode, pending.size, pending.mtime};
    return MoveOutcome::Moved;
}

void discard_copy(PendingCopy& pending) {
    if (pending.copy.get() >= 0)
        ::unlink(part_path_of(pending.destination).c_str());
    pending.copy.reset();
}

// Results match `placed` by index. A source is removed only if the sync of its copy's folder
// succeeded.
std::vector<ErrorOr<void>> finish_moves(std::span<const PlacedCopy> placed) {
    std::vector<ErrorOr<void>> results;
    results.reserve(placed.size());
    // The copies must be durable under their final names before the only other copies go.
    std::vector<fs::path> folders;
    std::vector<ErrorOr<void>> folder_synced;
    for (const PlacedCopy& copy : placed) {
        fs::path folder = folder_of(copy.destination);
        auto known = std::find(folders.begin(), folders.end(), folder);
        if (known == folders.end()) {
            // Each folder is synced once and its result shared, so 64 copies into one folder cost
            // one sync, and a failed sync keeps all 64 sources.
            folder_synced.push_back(sync_folder(folder));
            folders.push_back(std::move(folder));
            // push_back may have moved the elements, so the iterator is taken anew.
            known = folders.end() - 1;
        }
        results.push_back(folder_synced[static_cast<size_t>(known - folders.begin())]);
    }
    bool removed_any = false;
    std::vector<fs::path> destination_folders_changed;
    for (size_t i = 0; i < placed.size(); ++i) {
        if (results[i].is_error())
            continue;
        bool copy_removed = false;
        results[i] = remove_unchanged_source(placed[i], copy_removed);
        if (copy_removed)
            destination_folders_changed.push_back(folder_of(placed[i].destination));
        removed_any |= !results[i].is_error();
    }
    // This second round makes the removals durable. Its errors are ignored, because the outcome of
    // each move is already settled.
    std::vector<fs::path> synced;
    auto sync_once = [&](fs::path folder) {
        if (std::find(synced.begin(), synced.end(), folder) == synced.end()) {
            (void)sync_folder(folder);
            synced.push_back(std::move(folder));
        }
    };
    for (auto& folder : destination_folders_changed)
        sync_once(folder);
    if (removed_any)
        for (size_t i = 0; i < placed.size(); ++i)
            if (!results[i].is_error())
                sync_once(folder_of(placed[i].source));
    return results;
}

ErrorOr<MoveOutcome> move_file_safely(const fs::path& from, const fs::path& to) {
    std::optional<PendingCopy> pending;
    const MoveOutcome outcome = TRY(start_move(from, to, pending));
    if (!pending)
        return outcome;
    // sync_copies has already discarded a copy that failed, so nothing is left to clean up.
    if (auto synced = sync_copies(std::span(&*pending, 1)); synced.front().is_error())
        return synced.front().error();
    std::optional<PlacedCopy> placed;
    auto place = place_copy(*pending, to, placed);
    // A taken name is returned as an outcome, not an error; the copy goes and the source has not
    // been touched.
    if (place.is_error() || place.value() == MoveOutcome::DestinationTaken) {
        discard_copy(*pending);
        return place;
    }
    auto finished = finish_moves(std::span(&*placed, 1));
    if (finished.front().is_error())
        return finished.front().error();
    return MoveOutcome::Moved;
}

} // namespace pairwick
