/*
 * Reads processes from /proc and keeps those of one real user id. snapshot_user_processes collects
 * the numeric directory names, sorts them and passes each to read_user_process, which reads the
 * status file first and the name and arguments only when the user matches. A process can end
 * between any two reads, so a failed read means "no entry" and not an error. runs_our_executable
 * stands apart and compares the identity of executable files.
 */
#include "platform/process_list.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tessil/fd.h"
#include "tessil/text.h"

namespace pairwick {

namespace {

// Plain reads: a process that ends while its /proc files are read fails the read (ESRCH), and
// libstdc++'s file streams throw on that instead of reporting it.
std::optional<std::string> read_small_file(const std::string& path) {
    auto fd = tessil::open_fd(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd.is_error())
        return std::nullopt;
    auto text = tessil::read_to_end(fd.value().get());
    if (text.is_error())
        return std::nullopt;
    return text.release_value();
}

// "Uid:\t<real>\t<effective>..." and "PPid:\t<ppid>" of /proc/<pid>/status.
struct StatusFields {
    std::optional<uid_t> real_uid;
    std::optional<pid_t> parent_pid;
};

StatusFields parse_status(const std::string& text) {
    StatusFields fields;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::string_view view(line);
        // Keys count only at the start of a line, so a process named "Uid:", shown after "Name:",
        // is not mistaken for the field. From "Uid:\t1000\t1001" the result is "1000", the real
        // id.
        auto value_after = [&](std::string_view key) -> std::optional<std::string_view> {
            if (!view.starts_with(key))
                return std::nullopt;
            auto rest = view.substr(key.size());
            auto start = rest.find_first_not_of(" \t");
            if (start == std::string_view::npos)
                return std::nullopt;
            rest = rest.substr(start);
            // Without a further separator the search gives npos, and the whole rest is the value,
            // as in "PPid:\t42".
            return rest.substr(0, rest.find_first_of(" \t"));
        };
        if (auto uid = value_after("Uid:"))
            fields.real_uid = tessil::parse_decimal<uid_t>(*uid);
        else if (auto ppid = value_after("PPid:"))
            fields.parent_pid = tessil::parse_decimal<pid_t>(*ppid);
    }
    return fields;
}

} // namespace

std::optional<ProcessEntry> read_user_process(pid_t pid, uid_t uid) {
    std::string base = "/proc/" + std::to_string(pid);
    auto status_text = read_small_file(base + "/status");
    if (!status_text)
        return std::nullopt;
    auto status = parse_status(*status_text);
    // A field that was missing or did not parse rejects the process, so an entry never carries a
    // default id in place of a real one.
    if (!status.real_uid || !status.parent_pid || *status.real_uid != uid)
        return std::nullopt;

    auto comm = read_small_file(base + "/comm");
    auto cmdline = read_small_file(base + "/cmdline");
    if (!comm || !cmdline)
        return std::nullopt;

    ProcessEntry entry;
    entry.pid = pid;
    entry.parent_pid = *status.parent_pid;
    entry.real_uid = *status.real_uid;
    entry.name = std::move(*comm);
    // Removes just the one line feed that the kernel appends.
    if (!entry.name.empty() && entry.name.back() == '\n')
        entry.name.pop_back();
    std::string_view rest(*cmdline);
    while (!rest.empty()) {
        // "a\0b c\0" gives "a" and "b c", and the closing NUL adds no empty argument. "a\0\0"
        // gives "a" and an empty argument. An empty file, as for a kernel thread, gives none.
        auto end = rest.find('\0');
        entry.args.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return entry;
}

std::vector<ProcessEntry> snapshot_user_processes(uid_t uid) {
    std::vector<pid_t> pids;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* item = ::readdir(proc)) {
            // Turning the number back into text keeps only its plain spelling: "42" passes, while
            // "042" would come back as "42" and is dropped.
            if (auto pid = tessil::parse_decimal<pid_t>(item->d_name);
                pid && *pid > 0 && std::to_string(*pid) == item->d_name)
                pids.push_back(*pid);
        }
        ::closedir(proc);
    }
    // readdir promises no order, so the ascending order has to be made here.
    std::sort(pids.begin(), pids.end());

    std::vector<ProcessEntry> processes;
    for (pid_t pid : pids) {
        if (auto entry = read_user_process(pid, uid))
            processes.push_back(std::move(*entry));
    }
    return processes;
}

bool runs_our_executable(pid_t pid) {
    struct stat ours {};
    struct stat theirs {};
    if (::stat("/proc/self/exe", &ours) != 0)
        return false;
    if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &theirs) != 0)
        return false;
    // Both fields are needed, since an inode number is unique only within its device. stat follows
    // the exe links, so the files themselves are compared and not their paths.
    return ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;
}

} // namespace pairwick
