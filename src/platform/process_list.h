#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace pairwick {

// One process of the system as /proc shows it. Every field comes from files the process itself
// can change (its name and arguments), so treat them as untrusted text.
struct ProcessEntry {
    pid_t pid{0};
    pid_t parent_pid{0};
    uid_t real_uid{0};
    std::string name;              // /proc/<pid>/comm without its line feed
    std::vector<std::string> args; // /proc/<pid>/cmdline split at NUL bytes
};

// The processes whose real user id is `uid`, in ascending pid order. A process that ends while
// the snapshot is taken, or whose files cannot be read, is left out.
std::vector<ProcessEntry> snapshot_user_processes(uid_t uid);

// The one process `pid` when it belongs to `uid` and can be read; none otherwise.
std::optional<ProcessEntry> read_user_process(pid_t pid, uid_t uid);

// True when `pid` runs the same executable file as this process (same device and inode of
// /proc/<pid>/exe); false when that cannot be read, for example after the process ended.
bool runs_our_executable(pid_t pid);

} // namespace pairwick
