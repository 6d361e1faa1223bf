/*
 * Picks catalogue videos that need conversion before the webview can play them and hands them to
 * the background HLS prewarm. The query copies its rows out under the reader lock, the file checks
 * then run without it, and the paths that remain are queued in one go. Query trouble shortens the
 * list instead of failing start-up.
 */
#include "app/startup_prewarm.h"

#include <sys/stat.h>

#include <sqlite3.h>

#include <fmt/format.h>

#include "commands/hls_commands.h"
#include "tessil/log.h"
#include "video/hls_prewarm.h"
#include "video/native_playability.h"

namespace pairwick {

namespace {

// NULL needs its own test: in SQL, NULL NOT LIKE gives NULL, which would drop rows that have no
// phash. A NULL duration fails the > 0 test and is left out.
constexpr char kSelectPrewarmRows[] =
    "SELECT path, codec FROM metadata WHERE duration > 0 AND (phash IS NULL OR phash NOT LIKE "
    "'afp:%')";

struct PathAndCodec {
    std::string path;
    std::string codec;
};

std::vector<PathAndCodec> read_prewarm_rows(CatalogueDb& db) {
    std::vector<PathAndCodec> rows;
    auto reader = db.reader->lock_or(kDbLockPoisoned);
    if (reader.is_error())
        return rows;
    auto statement = reader.value()->prepare_cached(kSelectPrewarmRows);
    if (statement.is_error())
        return rows;
    for (;;) {
        auto stepped = statement.value().step();
        // An error in mid-query ends the loop just as the last row does, and the rows read so far
        // are kept.
        if (stepped.is_error() || !stepped.value())
            break;
        // A row whose path or codec is NULL or of another type is skipped, so both strings below
        // come from real text values.
        if (statement.value().column_type(0) != SQLITE_TEXT ||
            statement.value().column_type(1) != SQLITE_TEXT)
            continue;
        rows.push_back({std::string(statement.value().column_text(0)),
                        std::string(statement.value().column_text(1))});
    }
    return rows;
}

} // namespace

std::vector<std::string> catalogue_videos_to_prewarm(CatalogueDb& db) {
    // The reader lock is held for the query only, not for the file checks.
    std::vector<std::string> paths;
    for (auto& row : read_prewarm_rows(db)) {
        struct stat st {};
        // The stat comes first, so a file that has gone or is out of reach costs no playability
        // check.
        if (::stat(row.path.c_str(), &st) == 0 && !is_native_video(row.path, row.codec))
            paths.push_back(std::move(row.path));
    }
    return paths;
}

void queue_startup_prewarm(const std::shared_ptr<AppState>& state,
                           std::function<void(const tessil::Json&)> emit_ready) {
    if (!state || !state->db)
        return;
    // Runs on the calling thread, with one stat per row; only the conversion itself is left to the
    // background.
    std::vector<std::string> paths = catalogue_videos_to_prewarm(*state->db);
    if (paths.empty())
        return;
    // Taken now because `paths` is moved away before the log line.
    const size_t count = paths.size();
    spawn_hls_prewarm(hls_context_for(state.get(), std::move(emit_ready)), state->scan_running,
                      std::move(paths));
    tessil::log_error_line(fmt::format("[setup] prewarm HLS: {} не-native видео из БД", count));
}

} // namespace pairwick
