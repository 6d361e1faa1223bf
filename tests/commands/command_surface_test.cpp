/*
 * Sends commands through the router against an AppState opened in temporary folders and checks the
 * exact JSON that comes back. The call helper blocks on the future that the command's reply fills,
 * so a test reads as request and answer, with {"ok": value} for success and {"err": text} for
 * failure. Whether a guarded command may touch a path depends on two things the tests arrange: a
 * catalogue row, written by add_catalogue_file, or an entry in the last scan, which set_last_scan
 * replaces as a whole. Both must be in place before the call that relies on them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "app/app_state.h"
#include "commands/command_args.h"
#include "commands/command_router.h"
#include "commands/document_commands.h"
#include "commands/path_scope_guard.h"
#include "db/catalogue_statements.h"
#include "documents/documents_test_support.h"
#include "scanner/last_scan.h"
#include "support/app_state_fixture.h"
#include "support/future_reply.h"
#include "support/recording_sink.h"
#include "support/temp_folder.h"
#include "support/test_media.h"
#include "tessil/blake3.h"
#include "tessil/runtime.h"
#include "video/sidecar.h"

using namespace pairwick;
using namespace pairwick::testing;
using tessil::Json;
namespace fs = std::filesystem;

namespace {

// Stands in for the application. The state is public so that a test can set it to null and see how
// commands answer without it, and the pickers return fixed folders instead of opening a dialog.
class TestHost final : public CommandHost {
  public:
    std::shared_ptr<AppState> state;
    std::shared_ptr<AppState> app_state() const override { return state; }
    EventSink& events() override { return m_sink; }
    tessil::ErrorOr<std::optional<fs::path>> pick_folder() override {
        return std::optional<fs::path>(fs::path("/picked/one"));
    }
    tessil::ErrorOr<std::vector<fs::path>> pick_folders() override {
        // A relative path and one holding a byte that is not UTF-8 sit between two good folders,
        // so four go in and two should come out.
        return std::vector<fs::path>{"/picked/a", "relative", fs::path("/bad\xff"), "/picked/b"};
    }

  private:
    pairwick::testing::RecordingSink m_sink;
};

// GoogleTest builds a new fixture for each test, so folders, catalogue and last scan do not carry
// over from one test to the next.
class CommandSurface : public ::testing::Test {
  protected:
    void SetUp() override {
        // The address is the text that get_hls_base_url is expected to give back.
        auto opened = pairwick::testing::app_state_in(data.path(), "http://127.0.0.1:4321/token");
        // A fatal failure in SetUp makes GoogleTest skip the test body, which would otherwise work
        // on a null state.
        ASSERT_FALSE(opened.is_error()) << opened.error().text();
        host->state = opened.release_value();
    }

    // Sends one call through the router and waits for its one answer.
    Json call(std::string command, Json args = Json::object()) {
        // The two ends belong together: reply travels with the call, and answer becomes ready once
        // the command has used it.
        auto [reply, answer] = pairwick::testing::future_reply();
        bool handled = ipc_command_router(CommandCall{.command = command,
                                                      .payload = std::move(args),
                                                      .window_label = "main",
                                                      .reply = reply},
                                          host);
        // Returns before the wait, since with no command found nobody has taken on the answer. The
        // marker object lets a test compare this outcome like any other.
        if (!handled)
            return Json{{"not_handled", command}};
        // The wait ends as soon as the answer is there; the 120 seconds only decide when the test
        // counts as failed.
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(120)), std::future_status::ready) << command;
        return answer.get();
    }

    // Writes a file and gives it a catalogue row, which by itself puts the path in scope. The
    // returned path is the stored text, and callers should pass it on unchanged because an added
    // slash is enough to be refused.
    std::string add_catalogue_file(const std::string& name) {
        fs::path path = files / name;
        write_file(path, "content of " + name);
        CatalogueRow row;
        row.path = path.string();
        row.size = 1;
        // The catalogue takes batches, so the single row is passed as a span of length one.
        EXPECT_FALSE(catalogue_upsert_batch(*host->state->db, std::span(&row, 1)).is_error());
        return row.path;
    }

    // Paths from an earlier call leave the scope, and an empty list takes everything out of it
    // except catalogue rows.
    void set_last_scan(std::vector<std::string> paths) {
        auto rows = std::make_shared<std::vector<CatalogueRow>>();
        for (auto& path : paths)
            rows->push_back(CatalogueRow{.path = path});
        // The lock lasts until the function returns, so the guard or command that follows can take
        // it.
        auto slot = host->state->last_scan->lock();
        *slot = LastScan(files.path().string(), {}, {}, std::move(rows));
    }

    // Asks the scope check directly, which allows lists of several paths or none without going
    // through a command.
    tessil::ErrorOr<void> guard(std::vector<std::string> paths) {
        return check_paths_in_scope(*host->state->db, *host->state->last_scan, paths);
    }

    // The state keeps its catalogue and caches under data, while files holds what the commands act
    // on. The host is declared last and so is released first, before the folders.
    TempFolder data, files;
    std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
};

Json err(std::string text) {
    return Json{{"err", std::move(text)}};
}
Json ok(Json value) {
    return Json{{"ok", std::move(value)}};
}

} // namespace

// Other capitals, a trailing space, a mere prefix and the empty name all count as unknown.
TEST_F(CommandSurface, names_are_exact_and_case_sensitive) {
    for (const char* name : {"START_SCAN", "Start_scan", "start_scan ", "start", "", "nope"})
        EXPECT_EQ(call(name), Json({{"not_handled", name}}));
    // Adding or removing a command requires changing this number as well.
    EXPECT_EQ(kCommands.size(), 39u);
    // Comparing addresses rather than names also shows that names are unique: a second entry with
    // the same name would find the first one.
    for (const Command& command : kCommands)
        EXPECT_EQ(find_command(command.name), &command);
}

TEST_F(CommandSurface, only_four_commands_answer_on_the_delivering_thread) {
    const std::set<std::string_view> sync = {"show_in_folder", "canonical_paths",
                                             "get_hls_base_url", "composite_layout"};
    // The table is checked in both directions, so a command that changes its mode must enter or
    // leave the set above.
    for (const Command& command : kCommands)
        EXPECT_EQ(command.body.mode(),
                  sync.contains(command.name) ? CommandMode::Sync : CommandMode::Task)
            << command.name;
}

// Arguments are read in a fixed order and reading stops at the first failure. In the first call
// three are wrong and only pathA is named. In the second, pathA is good and a null pathB counts as
// absent, so scanPhotos is named, although threshold is missing too.
TEST_F(CommandSurface, only_the_first_bad_argument_is_reported) {
    EXPECT_EQ(call("start_scan", {{"pathA", 5}, {"scanPhotos", nullptr}, {"threshold", "x"}}),
              err("invalid args `pathA` for command `start_scan`: invalid type: integer `5`, "
                  "expected a string"));
    EXPECT_EQ(call("start_scan", {{"pathA", "/a"}, {"pathB", nullptr}, {"scanPhotos", nullptr}}),
              err("invalid args `scanPhotos` for command `start_scan`: invalid type: null, "
                  "expected a boolean"));
    // All present and of the right kinds: reading passes and the scan checks its roots.
    EXPECT_EQ(call("start_scan", {{"pathA", "/a"},
                                  {"pathB", nullptr},
                                  {"extraPaths", {"/e"}},
                                  {"scanPhotos", true},
                                  {"scanVideos", false},
                                  {"scanAudio", false},
                                  {"scanDocs", false},
                                  {"scanOthers", false},
                                  {"threshold", 1},
                                  {"unread", "ignored"}}),
              err("NO_SCAN_DIR"));
}

TEST_F(CommandSurface, state_is_read_first_and_named_when_missing) {
    host->state = nullptr;
    // Several of these commands need arguments and get none here, so the answer also shows that
    // the state is looked up before any argument is read.
    for (const char* name : {"cancel_scan", "clear_cache", "show_in_folder", "get_hls_base_url",
                             "read_text_file_preview", "frontend_log", "recluster", "delete_files",
                             "move_files", "get_video_poster", "get_discrete_frame"})
        EXPECT_EQ(call(name), err(state_not_managed_text(name))) << name;
    // This command answers without a state, and the argument it does not know is ignored.
    EXPECT_EQ(call("probe_scan_pct", {{"ignored", 1}}).contains("ok"), true);
}

TEST_F(CommandSurface, scope_guard_admits_catalogue_rows_then_last_scan_paths) {
    std::string in_catalogue = add_catalogue_file("row.txt");
    std::string scanned = (files / "scanned.txt").string();
    std::string stranger = (files / "stranger.txt").string();

    EXPECT_FALSE(guard({in_catalogue}).is_error()); // no scan since start
    EXPECT_EQ(guard({scanned}).error().text(), "OUT_OF_SCOPE:" + scanned);
    set_last_scan({scanned});
    EXPECT_FALSE(guard({in_catalogue, scanned}).is_error());
    EXPECT_FALSE(guard({}).is_error());
    // Two of the three paths are out of scope, and the error names the one that comes first in the
    // list.
    auto refused = guard({in_catalogue, stranger, stranger + "2"});
    EXPECT_EQ(refused.error().text(), "OUT_OF_SCOPE:" + stranger);
    // Only the same text counts: a trailing slash, the folder around an admitted file and a name
    // in other capitals are all refused.
    for (std::string near :
         {scanned + "/", in_catalogue + "/", files.path().string(), (files / "ROW.txt").string()})
        EXPECT_EQ(guard({near}).error().text(), "OUT_OF_SCOPE:" + near);

    // A failing catalogue query leaves the decision to the last scan, without its text.
    ASSERT_FALSE(host->state->db->reader->lock()->execute("DROP TABLE metadata").is_error());
    EXPECT_FALSE(guard({scanned}).is_error());
    // This path was admitted by its row a moment ago; with the table gone only the last scan
    // counts, and it is not listed there.
    EXPECT_EQ(guard({in_catalogue}).error().text(), "OUT_OF_SCOPE:" + in_catalogue);
}

TEST_F(CommandSurface, scope_guard_fails_on_a_poisoned_last_scan_even_for_no_paths) {
    try {
        // The lock is still held when the exception leaves the block, and releasing it during
        // unwinding is what marks the mutex as poisoned. An ordinary release would not.
        auto slot = host->state->last_scan->lock();
        throw std::runtime_error("holder unwinds");
    } catch (const std::runtime_error&) {
    }
    // The last scan is locked even when there is nothing to check, so the poisoning shows for an
    // empty list.
    EXPECT_EQ(guard({}).error().text(), "last_scan mutex poisoned");
    // The command passes the guard's text on unchanged, before it looks at whether the file
    // exists.
    EXPECT_EQ(call("show_in_folder", {{"path", "/x"}}), err("last_scan mutex poisoned"));
}

TEST_F(CommandSurface, clear_cache_empties_the_catalogue_and_the_guard_follows) {
    std::string a = add_catalogue_file("a.txt");
    std::string b = add_catalogue_file("b.txt");
    set_last_scan({b});
    EXPECT_EQ(call("clear_cache"), ok(nullptr));
    // The row is gone, so the next check refuses a path that had nothing but its row to admit it.
    EXPECT_FALSE(catalogue_has_path(*host->state->db, a).value());
    EXPECT_EQ(guard({a}).error().text(), "OUT_OF_SCOPE:" + a);
    EXPECT_FALSE(guard({b}).is_error());         // the last scan stays
    EXPECT_EQ(call("clear_cache"), ok(nullptr)); // on an empty catalogue
    // Clearing removes rows, not the files they describe.
    EXPECT_TRUE(fs::exists(a));
}

TEST_F(CommandSurface, cancel_scan_raises_the_flag_every_time) {
    EXPECT_EQ(call("cancel_scan"), ok(nullptr));
    // No scan is running, yet the flag is raised and stays so; a second cancel is no error.
    EXPECT_TRUE(host->state->scan_cancel->load());
    EXPECT_EQ(call("cancel_scan"), ok(nullptr));
    EXPECT_TRUE(host->state->scan_cancel->load());
    // Cancelling must not make it look as if a scan had started.
    EXPECT_FALSE(host->state->scan_running->load());
    // Argument failure of recluster leaves the flag alone.
    EXPECT_EQ(call("recluster"),
              err("invalid args `threshold` for command `recluster`: command recluster missing "
                  "required key threshold"));
    EXPECT_TRUE(host->state->scan_cancel->load());
}

TEST_F(CommandSurface, text_preview_reads_at_most_8192_bytes_leniently) {
    std::string long_text;
    // A running alphabet, unlike a single repeated letter, would reveal a preview that starts at
    // the wrong offset.
    for (int i = 0; i < 10000; ++i)
        long_text += static_cast<char>('a' + i % 26);
    // The two-byte letter starts at offset 8191, so the limit of 8192 keeps C3 and drops A9. The
    // lone C3 comes out as one replacement character, EF BF BD.
    std::string cut = std::string(8191, 'x') + "\xC3\xA9tail"; // é split by the limit
    // The explicit length keeps the zero byte, which would otherwise end the string. FF and FE
    // become one replacement character each, and the unfinished pair E2 82 becomes a single one,
    // so the result has 3 + 1 + 3 + 2 + 3 = 12 bytes.
    std::string binary("\xFF\x00\xFEok\xE2\x82", 7);
    struct Case {
        std::string name, content, expected;
    } cases[] = {
        {"long.txt", long_text, long_text.substr(0, 8192)},
        {"cut.txt", cut, std::string(8191, 'x') + "\xEF\xBF\xBD"},
        {"empty.txt", "", ""},
        {"binary.bin", binary, std::string("\xEF\xBF\xBD\0\xEF\xBF\xBDok\xEF\xBF\xBD", 12)},
        {"russian.txt", "привет", "привет"},
    };
    for (const Case& c : cases) {
        std::string path = add_catalogue_file(c.name);
        // Replaces the content but not the row, so the expected text can only come from the file
        // on disk.
        write_file(path, c.content);
        EXPECT_EQ(call("read_text_file_preview", {{"path", path}}), ok(c.expected)) << c.name;
    }
    std::string stranger = (files / "stranger.txt").string();
    // The file exists and is readable, so the refusal below is down to its scope alone.
    write_file(stranger, "secret");
    EXPECT_EQ(call("read_text_file_preview", {{"path", stranger}}),
              err("OUT_OF_SCOPE:" + stranger));
    // The row outlives the file and still admits the path, so the error is the one from opening
    // it.
    std::string gone = add_catalogue_file("gone.txt");
    fs::remove(gone);
    EXPECT_EQ(call("read_text_file_preview", {{"path", gone}}),
              err("No such file or directory (os error 2)"));
    EXPECT_EQ(call("read_text_file_preview", {}),
              err("invalid args `path` for command `read_text_file_preview`: command "
                  "read_text_file_preview missing required key path"));
}

TEST_F(CommandSurface, text_preview_of_a_fifo_or_folder_fails_without_blocking) {
    // A plain open of a FIFO for reading waits until somebody opens it for writing, and here
    // nobody does; a preview that opened it that way would hang.
    std::string fifo = (files / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Both paths are put in scope so that the kind of file decides the answer, not the guard.
    set_last_scan({fifo, files.path().string()});
    EXPECT_EQ(call("read_text_file_preview", {{"path", fifo}}), err("not a regular file"));
    EXPECT_EQ(call("read_text_file_preview", {{"path", files.path().string()}}),
              err("Is a directory (os error 21)"));
}

TEST_F(CommandSurface, canonical_paths_resolve_or_keep_each_entry) {
    fs::create_directories(files / "real");
    fs::create_directory_symlink(files / "real", files / "link");
    // The expected path is made canonical too, because the temporary folder may itself lie behind
    // a link.
    std::string real = fs::canonical(files / "real").string();
    // The link, the trailing slash and the path with .. all resolve to the same folder, while the
    // two missing entries come back as sent and in their places. None of these paths is in the
    // catalogue or a last scan, so the command has no scope check.
    Json sent = {(files / "link").string(), "/does/not/exist", (files / "real").string() + "/",
                 (files / "real" / ".." / "real").string(), "relative-missing"};
    EXPECT_EQ(call("canonical_paths", {{"paths", sent}}),
              ok({real, "/does/not/exist", real, real, "relative-missing"}));
    EXPECT_EQ(call("canonical_paths", {{"paths", Json::array()}}), ok(Json::array()));
}

// The first file exists but is out of scope; the second is in scope but was never created. Their
// different errors show which check comes first.
TEST_F(CommandSurface, show_in_folder_checks_scope_then_the_file) {
    std::string stranger = (files / "stranger.txt").string();
    write_file(stranger, "x");
    EXPECT_EQ(call("show_in_folder", {{"path", stranger}}), err("OUT_OF_SCOPE:" + stranger));
    std::string deleted = (files / "deleted.txt").string();
    set_last_scan({deleted});
    EXPECT_EQ(call("show_in_folder", {{"path", deleted}}), err("NO_FILE"));
}

TEST_F(CommandSurface, hls_base_url_is_the_state_text) {
    EXPECT_EQ(call("get_hls_base_url"), ok("http://127.0.0.1:4321/token"));
    // Asking again gives the same text, so reading does not use it up.
    EXPECT_EQ(call("get_hls_base_url"), ok("http://127.0.0.1:4321/token"));
}

TEST_F(CommandSurface, pickers_keep_only_absolute_utf8_folders) {
    EXPECT_EQ(call("select_folder"), ok("/picked/one"));
    // The two unsuitable folders are dropped without an error, and the order of the others is
    // kept.
    EXPECT_EQ(call("select_folders"), ok({"/picked/a", "/picked/b"}));
}

TEST_F(CommandSurface, commands_that_never_fail_answer_null_and_false_without_their_bodies) {
    std::string file = add_catalogue_file("clip.mp4");
    // One argument object serves both stop and start, with a null audio standing for an absent
    // one.
    const Json stream = {{"paths", {file}}, {"cols", 2}, {"audio", nullptr}};
    // The file holds only a line of text and no stream was started for it. Stopping what does not
    // run is a success with null, even for an empty list of paths.
    const std::vector<std::pair<std::string, Json>> cases = {
        {"stop_hls_stream", {{"path", file}}},
        {"stop_hls_stream", {{"path", "concat:/a|/b"}}},
        {"stop_composite_stream", stream},
        {"stop_composite_stream", {{"paths", Json::array()}}},
        {"is_video_native", {{"path", file}}},
        {"ensure_playable_mp4", {{"path", file}}},
    };
    for (const auto& [name, args] : cases)
        EXPECT_EQ(call(name, args), ok(name == "is_video_native" ? Json(false) : Json(nullptr)))
            << name << " " << args;
    // The start reads the same keys; a file ffmpeg cannot read leaves it nothing to show.
    EXPECT_EQ(call("start_composite_stream", stream), err("Все файлы группы нечитаемы"));
    // Never failing applies to the work itself; a missing argument is still reported.
    EXPECT_EQ(call("stop_hls_stream"), err("invalid args `path` for command `stop_hls_stream`: "
                                           "command stop_hls_stream missing required key path"));
}

// With one runtime worker per core, guards waiting on the catalogue on those workers once
// stalled every other task command.
TEST_F(CommandSurface, file_commands_check_their_scope_off_the_runtime_workers) {
    const std::string stranger = (files / "stranger.txt").string();
    write_file(stranger, "stays");
    fs::create_directories(files / "dest");
    std::vector<std::future<Json>> refused;
    std::future<Json> cancelled;
    bool answered_while_held = false;
    {
        // Every scope check now waits for the catalogue's reader.
        auto reader = host->state->db->reader->lock();
        // Works like call but hands back the future at once, because the guarded commands cannot
        // answer while this thread holds the reader.
        auto send = [&](std::string command, Json args) {
            auto [reply, answer] = pairwick::testing::future_reply();
            EXPECT_TRUE(ipc_command_router(
                CommandCall{
                    .command = command, .payload = args, .window_label = "main", .reply = reply},
                host));
            // A future cannot be copied, and a structured binding is not moved implicitly on
            // return.
            return std::move(answer);
        };
        // The <= gives one round more than there are workers, and each round sends two commands.
        // With 4 workers that makes 10 waiting guards, enough to occupy every worker if the guards
        // ran there.
        for (size_t i = 0; i <= tessil::Runtime::shared().worker_count(); ++i) {
            refused.push_back(send("delete_files_permanent", {{"files", {stranger}}}));
            refused.push_back(send(
                "move_files", {{"files", {stranger}}, {"destDir", (files / "dest").string()}}));
        }
        cancelled = send("cancel_scan", Json::object());
        // This has to be measured inside the block, while the reader is still held. Only the
        // result is kept, to be judged after the release.
        answered_while_held =
            cancelled.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    }
    EXPECT_TRUE(answered_while_held) << "a task command waited for the file commands' guards";
    EXPECT_EQ(cancelled.get(), ok(nullptr));
    // With the reader released the guards can finish, and each of the waiting commands must still
    // get its own answer.
    for (auto& answer : refused) {
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        EXPECT_EQ(answer.get(), err("OUT_OF_SCOPE:" + stranger));
    }
    // Neither the deletions nor the moves touched the refused file.
    EXPECT_EQ(read_file(stranger), "stays");
}

// A path that names no regular file never reaches ffmpeg, and each command answers what it
// answers for a file ffmpeg cannot open: no code of its own.
TEST_F(CommandSurface, media_commands_answer_a_path_without_a_regular_file_as_an_unreadable_one) {
    std::string file = add_catalogue_file("clip.mp4");
    const std::string missing = file + ".missing";
    const std::string missing_text = "No such file or directory (os error 2)";
    struct Case {
        std::string path;
        std::string why;
    };
    // ffmpeg would read concat: and http: as protocols, but here they are plain names that do not
    // exist. The bare clip.mp4 is missing as well: a file of that name lies in the test folder,
    // but a relative path starts from the working directory.
    for (const Case& c : {Case{"concat:/a|/b", missing_text}, Case{"http://x/y.mp4", missing_text},
                          Case{"clip.mp4", missing_text},
                          Case{files.path().string(), "Is a directory (os error 21)"},
                          Case{missing, missing_text}}) {
        SCOPED_TRACE(c.path);
        // Puts the odd path itself in scope, so that the guarded commands get as far as the file
        // and report on it.
        set_last_scan({c.path});
        // Only the poster and the discrete metadata carry the reason; the other answers are the
        // same whether the path is missing or a folder.
        const std::vector<std::pair<std::string, Json>> answers = {
            {"get_video_duration", err("unknown video duration")},
            {"get_video_resolution", ok("Unknown")},
            {"get_video_slideshow", err("Failed to extract any slideshow frames")},
            {"get_video_poster", err("FFmpeg frame extraction failed: " + c.path + ": " + c.why)},
            {"get_discrete_metadata", err(c.why)},
            {"is_video_native", ok(false)},
            {"ensure_playable_mp4", ok(nullptr)},
        };
        for (const auto& [name, answer] : answers)
            EXPECT_EQ(call(name, {{"path", c.path}}), answer) << name;
        EXPECT_EQ(call("start_hls_stream", {{"path", c.path}, {"width", 480}}),
                  err("HLS не стартовал за 20000 мс (кодек libx264) — ffmpeg упал или слишком "
                      "медленный"));
    }
    // This file does exist and is in the catalogue, but its content is text, and it gets the same
    // answer.
    EXPECT_EQ(call("get_video_slideshow", {{"path", file}}),
              err("Failed to extract any slideshow frames"));
    // The type is refused before the index matters.
    EXPECT_EQ(call("get_discrete_frame", {{"path", file}, {"index", 3}}),
              err("Unsupported discrete type: mp4"));
}

// The catalogue knows a codec, not the container: transport-stream packets saved under .mp4
// do not play as they are, an MP4 of the same codec does.
TEST_F(CommandSurface, a_catalogued_h264_file_with_transport_stream_content_is_not_native) {
    const std::string real = (files / "real.mp4").string();
    const std::string ts = (files / "ts_named.mp4").string();
    make_test_video(real, "testsrc2=size=320x240", 1);
    // Stream copy rewraps the packets without encoding them again, so the two files share a codec
    // and differ in their container.
    run_ffmpeg_tool({"-i", real, "-c", "copy", "-f", "mpegts", ts});
    std::vector<CatalogueRow> rows(2);
    rows[0].path = real;
    rows[1].path = ts;
    // Both rows get identical facts, so different answers below can only come from looking at the
    // files.
    for (auto& row : rows) {
        row.codec = "h264";
        row.duration = 1;
        row.resolution = "320x240";
    }
    ASSERT_FALSE(catalogue_upsert_batch(*host->state->db, rows).is_error());
    EXPECT_EQ(call("is_video_native", {{"path", real}}), ok(true));
    EXPECT_EQ(call("is_video_native", {{"path", ts}}), ok(false));
}

TEST_F(CommandSurface, video_posters_are_given_only_in_scope_and_slideshows_to_any_path) {
    // The slideshow's files go to a temporary folder of this test's own.
    use_temp_folder(files / "tmp");
    std::string video = (files / "clip.mp4").string();
    make_test_video(video, "testsrc2=size=320x240", 2);
    set_last_scan({video});
    const Json poster = call("get_video_poster", {{"path", video}});
    ASSERT_TRUE(poster.contains("ok")) << poster;
    const std::string file = poster["ok"];
    // Posters belong to the state's data folder, not to the folder of the video.
    EXPECT_TRUE(file.starts_with((data.path() / "poster_cache" / "nx_poster_").string())) << file;
    EXPECT_TRUE(fs::is_regular_file(file));

    // Out of scope once the scan is gone, though its poster is in the cache.
    set_last_scan({});
    EXPECT_EQ(call("get_video_poster", {{"path", video}}), err("OUT_OF_SCOPE:" + video));

    // The path is now in neither the catalogue nor the last scan, and the slideshow is made all
    // the same.
    const Json slideshow = call("get_video_slideshow", {{"path", video}});
    ASSERT_TRUE(slideshow.contains("ok")) << slideshow;
    std::vector<std::string> keys;
    for (const auto& [key, value] : slideshow["ok"].items())
        keys.push_back(key);
    // The comparison covers the order of keys too, so it relies on a Json type that keeps
    // insertion order; sorted keys would put audio_path first.
    EXPECT_EQ(keys, (std::vector<std::string>{"duration", "resolution", "frames", "audio_path"}));
    EXPECT_EQ(slideshow["ok"]["resolution"], "320x240");
    EXPECT_EQ(slideshow["ok"]["frames"].size(), 8u);
    EXPECT_TRUE(slideshow["ok"]["audio_path"].is_string());
    EXPECT_EQ(call("is_video_native", {{"path", video}}), ok(true));
    // The copy is named after the BLAKE3 hash of the path text, not of the content, so the same
    // path leads to the same cache name.
    EXPECT_EQ(call("ensure_playable_mp4", {{"path", video}}).at("ok").get<std::string>(),
              (data.path() / "nx_mp4_cache").string() + "/" + tessil::blake3_hex(video) + ".mp4");
}

TEST_F(CommandSurface, discrete_commands_count_and_render_cbz_and_gif_items_in_scope) {
    const std::string cbz = make_cbz(
        files, "book.cbz", {{"p1.png", png_bytes(3000, 2000)}, {"p2.png", png_bytes(90, 60)}});
    const std::string gif = make_gif(files, "anim.gif", 3, 40, 30);
    const std::string stranger = make_gif(files, "stranger.gif", 2, 10, 10);
    set_last_scan({cbz, gif});

    EXPECT_EQ(call("get_discrete_metadata", {{"path", cbz}}), ok(2));
    EXPECT_EQ(call("get_discrete_metadata", {{"path", gif}}), ok(3));
    // An error reply gives 0 by 0, so the comparison fails with readable numbers instead of
    // throwing on a missing value.
    auto decoded_size = [](const Json& reply) -> std::pair<int, int> {
        if (!reply.contains("ok") || !reply["ok"].is_string())
            return {0, 0};
        const std::string text = reply["ok"].get<std::string>();
        gsize length = 0;
        guchar* bytes = g_base64_decode(text.c_str(), &length);
        // libvips may decode lazily from the buffer it was given. Copying the image to memory
        // forces the decoding now, which allows the bytes to be freed on the next line.
        vips::VImage image = vips::VImage::new_from_buffer(bytes, length, "").copy_memory();
        g_free(bytes);
        return {image.width(), image.height()};
    };
    // The 3000x2000 page is scaled down to a width of 1600, and 2000 * 1600 / 3000 = 1066.67
    // rounds to 1067. The small GIF frame below keeps its 40x30 and is not enlarged.
    EXPECT_EQ(decoded_size(call("get_discrete_frame", {{"path", cbz}, {"index", 0}})),
              std::pair(1600, 1067));
    EXPECT_EQ(decoded_size(call("get_discrete_frame", {{"path", gif}, {"index", 2}})),
              std::pair(40, 30));
    // Indexes count from zero, so with two pages 2 is the first one out of range. The number in
    // brackets is the item count.
    EXPECT_EQ(call("get_discrete_frame", {{"path", cbz}, {"index", 2}}),
              err("Page index 2 out of bounds (2)"));
    EXPECT_EQ(call("get_discrete_frame", {{"path", gif}, {"index", 3}}),
              err("Frame index 3 out of bounds (3)"));
    // Outside the catalogue and the last scan: refused before the file is opened.
    EXPECT_EQ(call("get_discrete_frame", {{"path", stranger}, {"index", 0}}),
              err("OUT_OF_SCOPE:" + stranger));
    EXPECT_EQ(call("get_discrete_metadata", {{"path", stranger}}), err("OUT_OF_SCOPE:" + stranger));
}

TEST(Base64, encodes_with_the_standard_alphabet_and_padding) {
    auto encode = [](std::string_view text) {
        return base64_encode(std::as_bytes(std::span(text.data(), text.size())));
    };
    // Output comes in groups of four characters: one byte left over gives two characters and ==,
    // two give three and =, and three need no padding.
    EXPECT_EQ(encode(""), "");
    EXPECT_EQ(encode("f"), "Zg==");
    EXPECT_EQ(encode("fo"), "Zm8=");
    EXPECT_EQ(encode("foo"), "Zm9v");
    EXPECT_EQ(encode("foobar"), "Zm9vYmFy");
    // The bits of FB FF BF split into the six-bit values 62, 63, 62, 63. These are + and /, the
    // two characters in which the standard alphabet differs from the URL variant.
    EXPECT_EQ(encode("\xfb\xff\xbf"), "+/+/");
}

TEST_F(CommandSurface, video_duration_and_resolution_come_from_the_probe) {
    std::string video = (files / "clip.mp4").string();
    make_test_video(video, "testsrc2=size=640x360", 10);
    // This file is in the catalogue but holds text, and its row has no duration, so the probe has
    // to answer and finds nothing.
    std::string notes = add_catalogue_file("notes.mp4");
    std::string stranger = (files / "stranger.mp4").string();
    // A byte-for-byte copy known to neither the catalogue nor the last scan, so only its scope
    // differs from the first video.
    fs::copy_file(video, stranger);
    set_last_scan({video});

    EXPECT_EQ(call("get_video_duration", {{"path", video}}), ok(10.0));
    EXPECT_EQ(call("get_video_resolution", {{"path", video}}), ok("640x360"));
    // The two commands treat an unreadable file differently: the duration is an error, the
    // resolution a success with the text Unknown.
    EXPECT_EQ(call("get_video_duration", {{"path", notes}}), err("unknown video duration"));
    EXPECT_EQ(call("get_video_resolution", {{"path", notes}}), ok("Unknown"));
    // The scope guard belongs to the commands that reveal, preview, render, give posters of,
    // move or delete a file: the facts of a video no scan has seen are probed.
    EXPECT_EQ(call("get_video_duration", {{"path", stranger}}), ok(10.0));
    EXPECT_EQ(call("get_video_resolution", {{"path", stranger}}), ok("640x360"));
    EXPECT_EQ(call("get_video_poster", {{"path", stranger}}), err("OUT_OF_SCOPE:" + stranger));
}

TEST_F(CommandSurface, a_catalogued_duration_answers_without_starting_ffmpeg) {
    // A stand-in ffmpeg that leaves a mark and prints a 3 s banner.
    const fs::path mark = files / "ffmpeg-ran";
    const fs::path fake = files / "fake-ffmpeg";
    // The banner goes to stderr and the exit code is 1, as with ffmpeg itself when it is given an
    // input but no output file.
    write_file(fake, "#!/bin/sh\ntouch " + mark.string() +
                         "\necho '  Duration: 00:00:03.00, start: 0' >&2\nexit 1\n");
    fs::permissions(fake, fs::perms::owner_all);
    set_sidecar_path_for_testing("ffmpeg", fake);

    std::string cached = add_catalogue_file("cached.mp4");
    // The upsert replaces the row written a line earlier, since both have the same path.
    CatalogueRow row{.path = cached, .size = 1, .resolution = "1920x1080", .duration = 12.5};
    ASSERT_FALSE(catalogue_upsert_batch(*host->state->db, std::span(&row, 1)).is_error());
    EXPECT_EQ(call("get_video_duration", {{"path", cached}}), ok(12.5));
    // The missing mark proves that no process was started; the duration alone would only show that
    // the value came from the row.
    EXPECT_FALSE(fs::exists(mark));

    // A duration of 0 is not trusted: the probe answers.
    row.duration = 0;
    ASSERT_FALSE(catalogue_upsert_batch(*host->state->db, std::span(&row, 1)).is_error());
    // The 3.0 is read from the banner's 00:00:03.00, and the exit code of 1 does not spoil it.
    EXPECT_EQ(call("get_video_duration", {{"path", cached}}), ok(3.0));
    EXPECT_TRUE(fs::exists(mark));
}
