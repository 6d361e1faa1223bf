/*
 * Writes timestamped front-end messages to a size-limited log file and echoes them on standard
 * error, in debug mode only. The command entry point reads the cached debug switch and passes it
 * to the append routine, which formats one record and then, under a process-wide mutex, tests the
 * size, rotates and writes. The command replies with JSON null whether or not anything was
 * written.
 */
#include "app/diagnostics/frontend_log.h"

#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/diagnostics/debug_mode.h"
#include "tessil/fd.h"

namespace pairwick {

namespace {

// Serialises the size test, the rotation and the append of concurrent calls, so a rotation by
// one call never falls between another call's test and rename.
std::mutex& frontend_log_mutex() {
    static std::mutex mutex;
    return mutex;
}

} // namespace

std::uint64_t unix_millis(std::chrono::system_clock::time_point time) {
    auto since = time.time_since_epoch();
    // Without this test a negative count cast to unsigned would become a huge time stamp.
    if (since.count() < 0)
        return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string frontend_log_record(std::uint64_t millis, std::string_view message) {
    return fmt::format("[{}] {}\n", millis, message);
}

void append_frontend_log(const std::filesystem::path& data_dir, std::string_view message,
                         bool debug_enabled) {
    std::string record =
        frontend_log_record(unix_millis(std::chrono::system_clock::now()), message);
    if (!debug_enabled)
        return;
    (void)tessil::write_all(STDERR_FILENO, "[FE] " + record);

    auto log_path = data_dir / kFrontendLogName;
    std::lock_guard lock(frontend_log_mutex());
    struct stat status {};
    // A missing file makes stat fail, which skips the rotation, and O_CREAT below makes the file.
    // At exactly 1,048,576 bytes the log still takes the record; the next call then renames it,
    // replacing an earlier backup.
    if (::stat(log_path.c_str(), &status) == 0 &&
        static_cast<std::uint64_t>(status.st_size) > kFrontendLogRotateBytes)
        ::rename(log_path.c_str(), (data_dir / kFrontendLogBackupName).c_str());
    auto fd = tessil::open_fd(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd.is_error())
        return;
    (void)tessil::write_all(fd.value().get(), record);
}

tessil::ErrorOr<tessil::Json> frontend_log_command(const std::filesystem::path& data_dir,
                                                   std::string message) {
    append_frontend_log(data_dir, message, debug_log_enabled());
    return tessil::Json(nullptr);
}

} // namespace pairwick
