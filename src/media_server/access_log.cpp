/*
 * Formats one time-stamped line per call, then checks the size, moves a grown log aside and
 * appends, all under one mutex shared by the whole process. The text is built before the lock is
 * taken, so threads wait for each other only during the file work.
 */
#include "media_server/access_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "tessil/fd.h"
#include "tessil/text.h"

namespace pairwick {

namespace {

constexpr off_t kRotateAbove = 1024 * 1024;

} // namespace

void log_http(const std::filesystem::path& temp_dir, std::string_view event) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto millis =
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    std::string line = fmt::format("{} {}\n", millis, tessil::escape_text(event));
    auto log = temp_dir / kAccessLogName;
    // One writer at a time, so parallel refusals never rotate the log twice.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    struct stat info {};
    // The size is taken before the append, so a log of exactly 1048576 bytes still grows by one
    // more line and moves on the next call.
    if (::lstat(log.c_str(), &info) == 0 && info.st_size > kRotateAbove) {
        auto backup = temp_dir / kAccessLogBackupName;
        ::unlink(backup.c_str());
        ::rename(log.c_str(), backup.c_str());
    }
    tessil::OwnedFd fd(tessil::retry_on_interrupt([&] {
        // With O_NOFOLLOW a link under the log's name makes the open fail, and the line is
        // dropped.
        return ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    }));
    if (fd.valid())
        (void)tessil::write_all(fd.get(), line);
}

} // namespace pairwick
