/*
 * Fills a real catalogue database in a temporary folder, then checks which of its videos are
 * chosen for prewarming and what the start-up step prints about them. The files are created beside
 * the rows because a row whose file is gone is not chosen.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "app/startup_prewarm.h"
#include "db/catalogue_db.h"
#include "db/catalogue_statements.h"
#include "support/temp_folder.h"

using namespace pairwick;
using namespace pairwick::testing;
namespace fs = std::filesystem;

namespace {

TEST(StartupPrewarm, takes_the_catalogues_existing_videos_the_webview_cannot_play) {
    TempFolder folder;
    auto db = open_catalogue((folder.path() / kCatalogueFileName).string()).release_value();
    // The file written holds only its own name, so the choice can rest on the row's values and the
    // file's presence, but not on the video's content.
    auto row = [&](const char* name, double duration, const char* codec,
                   std::optional<std::string> phash, bool exists = true) {
        CatalogueRow r;
        r.path = (folder.path() / name).string();
        r.duration = duration;
        r.codec = codec;
        r.resolution = "320x240";
        r.phash = std::move(phash);
        if (exists)
            write_file(r.path, name);
        return r;
    };
    // The four rows between the first and the last each fail one condition. The last has a print
    // too, but without the "afp:" start of an audio print, so it stays in.
    std::vector<CatalogueRow> rows = {
        row("a.wmv", 12, "wmv2", std::nullopt),
        row("b.mkv", 12, "hevc", std::nullopt),        // the webview plays it
        row("c.wmv", 12, "wmv2", "afp:1,2"),           // an audio print
        row("d.wmv", 0, "wmv2", std::nullopt),         // no duration
        row("e.wmv", 12, "wmv2", std::nullopt, false), // gone
        row("f.avi", 12, "msmpeg4v3", std::string(64, 'a')),
    };
    ASSERT_FALSE(catalogue_upsert_batch(*db, std::span(rows)).is_error());
    auto chosen = catalogue_videos_to_prewarm(*db);
    // Sorting makes the comparison independent of the order in which the database returns the
    // rows.
    std::sort(chosen.begin(), chosen.end());
    EXPECT_EQ(chosen, (std::vector<std::string>{rows[0].path, rows[5].path}));
}

TEST(StartupPrewarm, says_how_many_videos_it_queued_and_nothing_for_none) {
    TempFolder folder;
    auto state = std::make_shared<AppState>();
    state->data_dir = folder.path();
    state->db = open_catalogue((folder.path() / kCatalogueFileName).string()).release_value();
    state->scan_running = std::make_shared<std::atomic<bool>>(true);
    ::testing::internal::CaptureStderr();
    queue_startup_prewarm(state, {});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    CatalogueRow r;
    r.path = (folder.path() / "a.wmv").string();
    r.duration = 5;
    r.codec = "wmv2";
    // The message counts videos queued, not converted, so the file only has to exist; this one
    // could not be decoded.
    write_file(r.path, "not a video");
    ASSERT_FALSE(catalogue_upsert_batch(*state->db, std::span(&r, 1)).is_error());
    ::testing::internal::CaptureStderr();
    queue_startup_prewarm(state, {});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[setup] prewarm HLS: 1 не-native видео из БД\n");
}

} // namespace
