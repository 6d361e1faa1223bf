/*
 * Works out where the application keeps its data, logs, cache and temporary files, and creates
 * folders with private modes. The three XDG lookups share xdg_app_dir, which prefers an absolute
 * environment path and otherwise builds on home_dir; they touch no folder, which is left to
 * create_private_dirs. temp_dir keeps the first successful answer of resolve_temp_dir for the life
 * of the process, and that function relies on is_own_private_dir before it reuses an existing
 * folder.
 */
#include "platform/app_folders.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tessil/fd.h"

namespace pairwick {

namespace {

// The XDG rule: a value that is unset, empty or relative is treated as unset.
std::optional<std::filesystem::path> absolute_env_path(const char* name) {
    const char* value = std::getenv(name);
    // An empty value fails the same test, since its first character is the terminator.
    if (!value || value[0] != '/')
        return std::nullopt;
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> xdg_app_dir(const char* variable,
                                                 std::string_view default_under_home) {
    if (auto base = absolute_env_path(variable))
        return *base / kBundleIdentifier;
    auto home = home_dir();
    if (!home)
        return std::nullopt;
    return *home / default_under_home / kBundleIdentifier;
}

// Accepts an existing folder only when it is a real directory owned by `uid`; tightens its mode.
bool is_own_private_dir(const std::filesystem::path& folder, uid_t uid) {
    // lstat does not follow links, so a link to a directory fails the S_ISDIR test below.
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0)
        return false;
    if (!S_ISDIR(status.st_mode) || status.st_uid != uid)
        return false;
    // The mask picks the group and other bits: 0755 leaves 055 and is tightened to 0700, while
    // 0700 leaves 0 and needs no call.
    if ((status.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return false;
    return true;
}

} // namespace

std::optional<std::filesystem::path> home_dir() {
    if (auto home = absolute_env_path("HOME"))
        return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no size, and the fixed size then applies.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* result = nullptr;
    // A user without an entry is reported as return value 0 with a null result, so both are
    // tested. The strings of the entry lie in `buffer` and are copied into the path before it
    // goes.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result)
        return std::nullopt;
    if (!result->pw_dir || result->pw_dir[0] != '/')
        return std::nullopt;
    return std::filesystem::path(result->pw_dir);
}

std::optional<std::filesystem::path> app_data_dir() {
    return xdg_app_dir("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> app_log_dir() {
    return xdg_app_dir("XDG_STATE_HOME", ".local/state");
}

std::optional<std::filesystem::path> app_cache_dir() {
    return xdg_app_dir("XDG_CACHE_HOME", ".cache");
}

std::filesystem::path resolve_data_dir() {
    return app_data_dir().value_or(std::filesystem::path("./data"));
}

tessil::ErrorOr<void> create_private_dirs(const std::filesystem::path& folder) {
    if (folder.empty())
        return tessil::Error("empty folder path");
    std::filesystem::path partial;
    // For /a/b this tries "/", "/a" and "/a/b" in turn. EEXIST also covers a plain file of that
    // name, which is why the final folder is checked after the loop.
    for (const auto& component : folder) {
        partial /= component;
        if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST)
            continue;
        return tessil::Error::formatted("{}: {}", partial.string(), tessil::os_error_text(errno));
    }
    struct stat status {};
    // stat follows links, so a link to a directory is accepted here, unlike in is_own_private_dir.
    if (::stat(folder.c_str(), &status) != 0)
        return tessil::Error::formatted("{}: {}", folder.string(), tessil::os_error_text(errno));
    if (!S_ISDIR(status.st_mode))
        return tessil::Error::formatted("{}: {}", folder.string(), tessil::os_error_text(ENOTDIR));
    return {};
}

tessil::ErrorOr<std::filesystem::path>
resolve_temp_dir(const char* tmpdir_value, const std::filesystem::path& system_temp, uid_t uid) {
    if (tmpdir_value && tmpdir_value[0] != '\0')
        return std::filesystem::path(tmpdir_value);

    auto own = system_temp / fmt::format("{}-{}", kProgramName, uid);
    if (::mkdir(own.c_str(), 0700) == 0 || errno == EEXIST) {
        if (is_own_private_dir(own, uid))
            return own;
    }

    // Someone else holds the name (or it is a link): take a fresh private folder instead.
    std::string pattern = (system_temp / fmt::format("{}-{}-XXXXXX", kProgramName, uid)).string();
    // mkdtemp replaces the X characters in place, so `pattern` must be writable and afterwards
    // holds the name of the new folder.
    if (::mkdtemp(pattern.data()))
        return std::filesystem::path(pattern);
    return tessil::Error::formatted("no private temporary folder in {}: {}", system_temp.string(),
                                    tessil::os_error_text(errno));
}

tessil::ErrorOr<std::filesystem::path> temp_dir() {
    static std::mutex mutex;
    static std::optional<std::filesystem::path> resolved;
    std::lock_guard lock(mutex);
    // The lock is held during resolution, so two first callers cannot end up with different
    // folders. A failure leaves `resolved` empty and the next call tries again.
    if (!resolved)
        resolved = TRY(resolve_temp_dir(std::getenv("TMPDIR"), P_tmpdir, ::getuid()));
    return *resolved;
}

} // namespace pairwick
