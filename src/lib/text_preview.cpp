/*
 * Reads the start of a regular file, up to kTextPreviewLimit bytes, and returns it as valid UTF-8.
 * The command takes the state and path from the call, then hands the scope check and the file
 * reading to a blocking job, where the check must pass before the file is opened. Broken byte
 * sequences become U+FFFD, since the JSON writer rejects strings that are not UTF-8.
 */
#include "lib/text_preview.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileops/safe_move.h"
#include "lib/app_state.h"
#include "lib/blocking_command_job.h"
#include "lib/command_contract.h"
#include "lib/path_scope_guard.h"
#include "scanner/last_scan.h"

namespace pairwick {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at `i`, or 0 with `invalid` set to how many bytes form
// the maximal invalid prefix (always at least 1), following the WHATWG / Unicode practice.
size_t valid_sequence_at(std::string_view s, size_t i, size_t& invalid) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80)
        return 1;
    size_t need;
    // These bounds apply to the second byte only. They exclude overlong forms (E0 80), surrogates
    // (ED A0) and values above U+10FFFF (F4 90).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        // Covers stray continuation bytes as well as C0, C1 and F5 to FF, which cannot start a
        // sequence.
        invalid = 1;
        return 0;
    }
    size_t k = 1;
    for (; k <= need; ++k) {
        // Input ending in E2 82 stops here with k at 2, so both bytes become one replacement.
        if (i + k >= s.size()) {
            invalid = k;
            return 0;
        }
        unsigned char b = byte(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // The offending byte is not counted: in E2 41 only E2 is replaced, and 41 is then read as
        // the letter A.
        if (b < l || b > h) {
            invalid = k;
            return 0;
        }
    }
    return need + 1;
}

} // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    // Only a first guess, as one invalid byte grows to three.
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        size_t invalid = 0;
        size_t n = valid_sequence_at(bytes, i, invalid);
        if (n) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append(kReplacement);
            i += invalid;
        }
    }
    return out;
}

tessil::ErrorOr<std::string> read_text_preview(const std::string& path) {
    // O_NONBLOCK: opening a FIFO without a writer would otherwise wait forever.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return tessil::Error(os_error_text(errno));
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};

    struct stat st {};
    // Asks the open descriptor, not the path, so the checks concern the very file that is read.
    if (::fstat(fd, &st) != 0)
        return tessil::Error(os_error_text(errno));
    // Opening a directory read-only succeeds on Linux, so it has to be refused here.
    if (S_ISDIR(st.st_mode))
        return tessil::Error(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode))
        return tessil::Error("not a regular file");

    std::string buffer(kTextPreviewLimit, '\0');
    size_t filled = 0;
    // A read may return less than asked for, so it repeats until the limit or the end of the file.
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
    buffer.resize(filled);
    // A character cut by the limit shows as a replacement at the end.
    return lossy_utf8(buffer);
}

tessil::Task<tessil::ErrorOr<tessil::Json>> read_text_file_preview_command(const CommandCall& call,
                                                                           CommandHost& host) {
    auto state = CO_TRY(read_state_arg(call, host));
    std::string path = CO_TRY(read_path_args(call));
    VERIFY(state->db && state->last_scan);
    // The job owns its path and copies of both handles, so it does not rely on the call while the
    // coroutine is suspended.
    co_return co_await run_blocking_command_job(
        [db = state->db, last_scan = state->last_scan,
         path = std::move(path)]() -> tessil::ErrorOr<tessil::Json> {
            TRY(check_paths_in_scope(*db, *last_scan, {path}));
            return tessil::Json(TRY(read_text_preview(path)));
        });
}

} // namespace pairwick
