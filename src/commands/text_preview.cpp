/*
 * Reads the start of a file as preview text. The command reads state and path, then starts a
 * blocking job that checks the scope first and opens the file only if that passes. The job
 * captures what it needs by value, so it does not borrow from the call.
 */
#include "commands/text_preview.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileops/safe_move.h"
#include "app/app_state.h"
#include "commands/blocking_command_job.h"
#include "commands/command_contract.h"
#include "commands/path_scope_guard.h"
#include "scanner/last_scan.h"
#include "files/path_text.h"

namespace pairwick {

tessil::ErrorOr<std::string> read_text_preview(const std::string& path) {
    // O_NONBLOCK: opening a FIFO without a writer would otherwise wait forever.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return tessil::Error(os_error_text(errno));
    // Closes the descriptor on every return below; it is set up after the open succeeded, so -1 is
    // never closed.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};

    struct stat st {};
    // Asks the open descriptor, not the path, so the checked file is the one read even if the path
    // changes meanwhile.
    if (::fstat(fd, &st) != 0)
        return tessil::Error(os_error_text(errno));
    if (S_ISDIR(st.st_mode))
        return tessil::Error(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode))
        return tessil::Error("not a regular file");

    std::string buffer(kTextPreviewLimit, '\0');
    size_t filled = 0;
    // One read may return less than asked: after 3000 bytes the next asks for the remaining 5192.
    while (filled < kTextPreviewLimit) {
        ssize_t got = ::read(fd, buffer.data() + filled, kTextPreviewLimit - filled);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return tessil::Error(os_error_text(errno));
        }
        if (got == 0)
            break;
        filled += static_cast<size_t>(got);
    }
    // Drops the unused zero bytes, which would otherwise end up in the text.
    buffer.resize(filled);
    return lossy_utf8(buffer);
}

tessil::Task<tessil::ErrorOr<tessil::Json>> read_text_file_preview_command(const CommandCall& call,
                                                                           CommandHost& host) {
    auto state = CO_TRY(read_state_arg(call, host));
    std::string path = CO_TRY(read_path_args(call));
    VERIFY(state->db && state->last_scan);
    auto task =
        run_blocking_command_job([db = state->db, last_scan = state->last_scan,
                                  path = std::move(path)]() -> tessil::ErrorOr<tessil::Json> {
            TRY(check_paths_in_scope(*db, *last_scan, {path}));
            return tessil::Json(TRY(read_text_preview(path)));
        });
    co_return co_await std::move(task);
}

} // namespace pairwick
