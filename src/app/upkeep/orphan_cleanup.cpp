#include "app/upkeep/orphan_cleanup.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <csignal>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/process_list.h"
#include "tessil/fd.h"
#include "tessil/log.h"

namespace pairwick {

namespace {

constexpr std::array<std::string_view, 3> kCacheWords = {"nx_hls_", "nx_composite_cache",
                                                         "nx_mp4_cache"};

bool is_ffmpeg_name(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name.ends_with("ffmpeg") || name.ends_with("ffmpeg.exe");
}

bool names_our_cache(const std::vector<std::string>& args) {
    std::string joined;
    for (const auto& arg : args) {
        if (!joined.empty())
            joined += ' ';
        joined += arg;
    }
    return std::any_of(kCacheWords.begin(), kCacheWords.end(), [&](std::string_view word) {
        return joined.find(word) != std::string::npos;
    });
}

// A process whose parent ended is handed to init or to the session's subreaper (the user's
// systemd). An ffmpeg whose parent is alive belongs to that parent, Pairwick or not, and is
// never ours to kill.
bool was_reparented(pid_t parent_pid, uid_t uid) {
    if (parent_pid == 1)
        return true;
    auto parent = read_user_process(parent_pid, uid);
    return parent && parent->name == "systemd";
}

bool is_orphan_encoder(const ProcessEntry& process, uid_t uid) {
    return is_ffmpeg_name(process.name) && names_our_cache(process.args) &&
           was_reparented(process.parent_pid, uid) && !runs_our_executable(process.parent_pid);
}

int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

} // namespace

std::vector<pid_t> kill_orphan_ffmpeg() {
    uid_t uid = ::getuid();
    std::vector<pid_t> killed;
    for (const auto& listed : snapshot_user_processes(uid)) {
        if (!is_orphan_encoder(listed, uid))
            continue;
        // Pin the process with a pidfd, then check it again: the pid of the snapshot may have
        // been reused by an unrelated process meanwhile.
        tessil::OwnedFd const pidfd(pidfd_open(listed.pid));
        if (!pidfd.valid())
            continue;
        auto again = read_user_process(listed.pid, uid);
        if (again && is_orphan_encoder(*again, uid)) {
            tessil::log_error_line(fmt::format("[cleanup] kill orphan ffmpeg pid={}", listed.pid));
            if (pidfd_send_signal(pidfd.get(), SIGKILL) == 0)
                killed.push_back(listed.pid);
        }
    }
    return killed;
}

} // namespace pairwick
