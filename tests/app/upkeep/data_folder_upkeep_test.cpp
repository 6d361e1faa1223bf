// Start-up upkeep of the data folder and the temporary folder: one-time wipes, permissions,
// leftover sweep.
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

#include "app/upkeep/one_time_wipes.h"
#include "app/upkeep/secure_data_dir.h"
#include "app/upkeep/startup_temp_sweep.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using namespace pairwick;
using namespace pairwick::testing;

namespace {

mode_t mode_of(const fs::path& path) {
    struct stat status {};
    // lstat looks at a link itself and not at its target. A missing path is reported as a failure
    // and gives mode 0.
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

TEST(OneTimeWipes, first_start_wipes_the_old_caches_and_posters_once) {
    TempFolder data;
    TempFolder temp;
    // The files cover both sides of each wipe: the HLS and MP4 caches go as whole folders while
    // the composite cache stays, and of the posters only those named nx_poster25_ go, in the data
    // folder and in the temporary folder alike.
    touch_files(data,
                {"nx_hls_cache/k/index.m3u8", "nx_mp4_cache/a.mp4", "nx_composite_cache/keep.ts",
                 "poster_cache/nx_poster25_a.jpg", "poster_cache/nx_poster_b.jpg"});
    write_file(temp / "nx_poster25_c.jpg", "x");
    write_file(temp / "nx_poster_d.jpg", "x");

    run_one_time_wipes(data.path(), temp.path());

    EXPECT_FALSE(fs::exists(data / "nx_hls_cache"));
    EXPECT_FALSE(fs::exists(data / "nx_mp4_cache"));
    EXPECT_TRUE(fs::exists(data / "nx_composite_cache/keep.ts"));
    EXPECT_FALSE(fs::exists(data / "poster_cache/nx_poster25_a.jpg"));
    EXPECT_TRUE(fs::exists(data / "poster_cache/nx_poster_b.jpg"));
    EXPECT_FALSE(fs::exists(temp / "nx_poster25_c.jpg"));
    EXPECT_TRUE(fs::exists(temp / "nx_poster_d.jpg"));
    // Each wipe has its own marker file.
    EXPECT_EQ(read_file(data / ".cache_v2_wipe_done"), "1");
    EXPECT_EQ(read_file(data / ".poster25_wipe_done"), "1");

    // The markers hold the wipes back at every later start.
    write_file(data / "nx_hls_cache/k/index.m3u8", "x");
    write_file(temp / "nx_poster25_e.jpg", "x");
    // The new files sit where the first run wiped, so without the markers this run would remove
    // them again.
    run_one_time_wipes(data.path(), temp.path());
    EXPECT_TRUE(fs::exists(data / "nx_hls_cache/k/index.m3u8"));
    EXPECT_TRUE(fs::exists(temp / "nx_poster25_e.jpg"));
}

TEST(OneTimeWipes, a_missing_data_folder_writes_no_marker) {
    TempFolder parent;
    TempFolder temp;
    // The folder is only named here, never created. The run must not create it just to leave a
    // marker, which would hold back the wipes later.
    run_one_time_wipes(parent / "data", temp.path());
    EXPECT_FALSE(fs::exists(parent / "data"));
}

TEST(SecureDataDir, tightens_the_folder_and_its_own_files_only) {
    TempFolder data;
    TempFolder outside;
    write_file(data / "vectors.db", "x");
    write_file(data / "sub/inner.txt", "x");
    write_file(outside / "target.txt", "x");
    ::chmod(data.path().c_str(), 0755);
    ::chmod((data / "vectors.db").c_str(), 0644);
    ::chmod((data / "sub/inner.txt").c_str(), 0644);
    ::chmod((outside / "target.txt").c_str(), 0644);
    // Changing modes through this link would alter a file outside the data folder; the check on
    // target.txt below would show it.
    fs::create_symlink(outside / "target.txt", data / "link.txt");
    write_file(data / "video_debug.log", "x");
    write_file(data / "video_debug.log.bak", "x");

    // Keep has to run before Remove, since both work on the same two log files.
    secure_data_dir(data.path(), DebugLogFiles::Keep);
    EXPECT_TRUE(fs::exists(data / "video_debug.log"));
    EXPECT_TRUE(fs::exists(data / "video_debug.log.bak"));

    secure_data_dir(data.path(), DebugLogFiles::Remove);
    EXPECT_EQ(mode_of(data.path()), 0700u);
    EXPECT_EQ(mode_of(data / "vectors.db"), 0600u);
    // Only files directly in the folder are tightened. This one keeps 0644, but other users cannot
    // reach it through a parent folder with mode 0700.
    EXPECT_EQ(mode_of(data / "sub/inner.txt"), 0644u);
    EXPECT_EQ(mode_of(outside / "target.txt"), 0644u);
    EXPECT_TRUE(fs::is_symlink(data / "link.txt"));
    EXPECT_FALSE(fs::exists(data / "video_debug.log"));
    EXPECT_FALSE(fs::exists(data / "video_debug.log.bak"));
}

TEST(StartupTempSweep, removes_leftover_files_and_keeps_folders) {
    TempFolder temp;
    // nx_hls_stale.ts and nx_hls_k share the same name start, so what sets them apart is that one
    // is a file and the other a folder.
    touch_files(temp, {"nx_afp_u.pcm", "nx_sample_1.jpg", "nx_hls_stale.ts", "nx_hls_k/index.m3u8",
                       "nx_poster_a.jpg", "other.txt"});

    sweep_temp_files(temp.path());

    EXPECT_FALSE(fs::exists(temp / "nx_afp_u.pcm"));
    EXPECT_FALSE(fs::exists(temp / "nx_sample_1.jpg"));
    EXPECT_FALSE(fs::exists(temp / "nx_hls_stale.ts"));
    EXPECT_TRUE(fs::exists(temp / "nx_hls_k/index.m3u8"));
    // The nx_ start alone is not enough for removal: a poster left in the temporary folder stays.
    EXPECT_TRUE(fs::exists(temp / "nx_poster_a.jpg"));
    EXPECT_TRUE(fs::exists(temp / "other.txt"));
}

} // namespace
