#include "video/ffmpeg_runner.h"

#include <cerrno>
#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "files/path_text.h"
#include "tessil/fd.h"
#include "video/sidecar.h"

namespace pairwick {

using tessil::Error;
using tessil::ErrorOr;

void BoundedErrorStream::append(std::span<const uint8_t> bytes) {
    m_total += bytes.size();
    const char* data = reinterpret_cast<const char*>(bytes.data());
    size_t into_head = std::min(bytes.size(), kErrorStreamKeepBytes - m_head.size());
    m_head.append(data, into_head);
    m_tail.append(data + into_head, bytes.size() - into_head);
    // Trimmed in steps of at least kErrorStreamKeepBytes, so each byte is moved about once.
    if (m_tail.size() > 2 * kErrorStreamKeepBytes)
        m_tail.erase(0, m_tail.size() - kErrorStreamKeepBytes);
}

std::string BoundedErrorStream::text() const {
    std::string_view tail(m_tail);
    if (tail.size() > kErrorStreamKeepBytes)
        tail.remove_prefix(tail.size() - kErrorStreamKeepBytes);
    const uint64_t left_out = m_total - m_head.size() - tail.size();
    if (left_out == 0)
        return lossy_utf8(m_head + std::string(tail));
    return fmt::format("{}\n[{} bytes of the error stream left out]\n{}", lossy_utf8(m_head),
                       left_out, lossy_utf8(tail));
}

ErrorOr<FfmpegOutput> run_ffmpeg_blocking(const FfmpegRun& run) {
    const auto deadline = std::chrono::steady_clock::now() + run.timeout;
    SidecarOptions options;
    options.args = run.args;
    options.pipe_stdout = false;
    options.stderr_mode = StderrMode::Pipe;
    auto child = TRY(spawn_sidecar("ffmpeg", options));

    BoundedErrorStream error_stream;
    FfmpegOutput output;
    for (;;) {
        // After the kill the child is waited for without a deadline: SIGKILL cannot be caught,
        // and reaping it here is what keeps zombies from piling up.
        std::optional<SidecarEvent> event;
        // On a failure the child's destructor kills and reaps it.
        if (output.timed_out)
            event = TRY(child->next_event());
        else
            event = TRY(child->next_event_until(deadline));
        if (!event) {
            TRY(child->kill(SIGKILL));
            output.timed_out = true;
            continue;
        }
        if (auto* chunk = std::get_if<SidecarStderr>(&*event)) {
            error_stream.append(chunk->bytes);
        } else if (auto* end = std::get_if<SidecarTerminated>(&*event)) {
            output.success = !output.timed_out && end->code == 0;
            break;
        }
    }
    output.error_stream = error_stream.text();
    return output;
}

tessil::Task<ErrorOr<FfmpegOutput>> run_ffmpeg_sidecar(FfmpegRun run) {
    // The deadline counts from here, not from when a pool thread picks the job up.
    const auto started = std::chrono::steady_clock::now();
    auto job = tessil::run_blocking([run = std::move(run), started]() mutable {
        run.timeout -= std::chrono::steady_clock::now() - started;
        return run_ffmpeg_blocking(run);
    });
    co_return co_await std::move(job);
}

void push_hwaccel_args(std::vector<std::string>& args) {
    args.push_back("-threads");
    args.push_back("1");
}

ErrorOr<void> check_regular_file_path(std::string_view path) {
    std::string text(path);
    if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos)
        return tessil::os_error(ENOENT);
    struct stat st {};
    if (::stat(text.c_str(), &st) != 0)
        return tessil::last_os_error();
    if (S_ISDIR(st.st_mode))
        return tessil::os_error(EISDIR);
    // A FIFO or a device would block ffmpeg, or read without end.
    if (!S_ISREG(st.st_mode))
        return tessil::os_error(EINVAL);
    return {};
}

std::string ffmpeg_file_argument(std::string_view path) {
    return fmt::format("file:{}", path);
}

ErrorOr<std::string> ffmpeg_input_argument(std::string_view path) {
    TRY(check_regular_file_path(path));
    return ffmpeg_file_argument(path);
}

} // namespace pairwick
