/*
 * Checks where the application puts its log, data, cache and temporary folders, and with which
 * permissions it creates them. The path tests change environment variables through ScopedEnv,
 * which puts the old values back when it goes out of scope. The tests of the temporary folder pass
 * its inputs to resolve_temp_dir as arguments, with a TempFolder playing the shared directory so
 * that links and folders can be planted in it; only the last test calls temp_dir in the process's
 * own environment.
 */
#include "platform/app_folders.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_folder.h"

namespace pairwick {
namespace {

namespace fs = std::filesystem;

// Sets or unsets environment variables for one test and restores them afterwards.
class ScopedEnv {
  public:
    void set(const char* name, const char* value) {
        remember(name);
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        for (auto& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

  private:
    void remember(const char* name) {
        const char* old = std::getenv(name);
        // Saved as a copy, since a later setenv may invalidate the pointer from getenv. nullopt
        // records that the variable was unset, which is not the same as empty.
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST(AppFolders, xdg_values_and_home_defaults) {
    struct Case {
        const char* xdg_value;
        const char* home;
        std::optional<fs::path> expected_log_dir;
    };
    // An empty or relative XDG value counts as unset and falls back to the folder under HOME,
    // while an absolute one is enough without any HOME.
    const Case cases[] = {
        {"/x/state", "/home/u", fs::path("/x/state/com.noxaria.desktop")},
        {nullptr, "/home/u", fs::path("/home/u/.local/state/com.noxaria.desktop")},
        {"", "/home/u", fs::path("/home/u/.local/state/com.noxaria.desktop")},
        {"relative/state", "/home/u", fs::path("/home/u/.local/state/com.noxaria.desktop")},
        {"/x/state", nullptr, fs::path("/x/state/com.noxaria.desktop")},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        env.set("XDG_STATE_HOME", c.xdg_value);
        env.set("HOME", c.home);
        EXPECT_EQ(app_log_dir(), c.expected_log_dir) << (c.xdg_value ? c.xdg_value : "(unset)");
    }

    ScopedEnv env;
    env.set("HOME", "/home/u");
    env.set("XDG_DATA_HOME", nullptr);
    // The application's folder goes straight under a given XDG folder, with no .cache in between.
    env.set("XDG_CACHE_HOME", "/c");
    EXPECT_EQ(app_data_dir(), fs::path("/home/u/.local/share/com.noxaria.desktop"));
    EXPECT_EQ(resolve_data_dir(), fs::path("/home/u/.local/share/com.noxaria.desktop"));
    EXPECT_EQ(app_cache_dir(), fs::path("/c/com.noxaria.desktop"));
}

TEST(AppFolders, private_dirs_are_created_with_parents_and_mode_0700) {
    const testing::TempFolder root;
    fs::path folder = root / "a" / "b" / "com.noxaria.desktop";
    ASSERT_FALSE(create_private_dirs(folder).is_error());
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_FALSE(create_private_dirs(folder).is_error()) << "an existing folder is fine";

    fs::path file = root / "plain";
    {
        FILE* f = std::fopen(file.c_str(), "w");
        std::fclose(f);
    }
    EXPECT_TRUE(create_private_dirs(file / "below").is_error());
}

TEST(AppFolders, temp_dir_prefers_tmpdir) {
    // The folder need not exist: a given TMPDIR is returned as it stands, with no per-user folder
    // added.
    auto resolved = resolve_temp_dir("/some/where", "/unused", ::getuid());
    ASSERT_FALSE(resolved.is_error());
    EXPECT_EQ(resolved.value(), fs::path("/some/where"));
}

TEST(AppFolders, temp_dir_is_a_private_folder_never_the_shared_one) {
    const testing::TempFolder system_temp;
    uid_t uid = ::getuid();
    fs::path own = system_temp / ("pairwick-" + std::to_string(uid));

    // Unset and empty TMPDIR both give the per-user folder, made 0700.
    for (const char* tmpdir : {static_cast<const char*>(nullptr), ""}) {
        // The first round creates the folder and the second finds it already there; both must give
        // the same path.
        auto resolved = resolve_temp_dir(tmpdir, system_temp, uid);
        ASSERT_FALSE(resolved.is_error());
        EXPECT_EQ(resolved.value(), own);
    }
    struct stat status {};
    // lstat does not follow links, so this proves that the name is a real folder.
    ASSERT_EQ(::lstat(own.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    // A loosened existing folder of ours is tightened again.
    ::chmod(own.c_str(), 0777);
    ASSERT_FALSE(resolve_temp_dir(nullptr, system_temp, uid).is_error());
    ::lstat(own.c_str(), &status);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    fs::remove_all(own);

    // A link planted under the name, or a folder owned by someone else, is not used.
    fs::path target = system_temp / "planted";
    fs::create_directory(target);
    fs::create_directory_symlink(target, own);
    // The per-user name is now a link, so the result must be another private folder beside it,
    // neither the link nor the shared folder itself.
    auto instead = resolve_temp_dir(nullptr, system_temp, uid);
    ASSERT_FALSE(instead.is_error());
    EXPECT_NE(instead.value(), own);
    EXPECT_NE(instead.value(), system_temp.path());
    EXPECT_EQ(instead.value().parent_path(), system_temp.path());
    ASSERT_EQ(::lstat(instead.value().c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    fs::remove(own);

    // Giving a folder to another user needs privileges, so the test changes the expected owner
    // instead: for uid 1000, the folder pairwick-1001 belongs to 1000 and not to 1001.
    fs::create_directory(system_temp / ("pairwick-" + std::to_string(uid + 1)));
    auto foreign = resolve_temp_dir(nullptr, system_temp, uid + 1);
    ASSERT_FALSE(foreign.is_error());
    EXPECT_NE(foreign.value(), system_temp / ("pairwick-" + std::to_string(uid + 1)));
}

TEST(AppFolders, temp_dir_is_resolved_once) {
    auto first = temp_dir();
    auto second = temp_dir();
    ASSERT_FALSE(first.is_error());
    ASSERT_FALSE(second.is_error());
    EXPECT_EQ(first.value(), second.value());
    // With TMPDIR set, the result may rightly be the shared folder, so the check applies only
    // without it.
    if (!std::getenv("TMPDIR")) {
        EXPECT_NE(first.value(), fs::path(P_tmpdir));
    }
}

} // namespace
} // namespace pairwick
