// Drives the real pairwick-ipc binary with JSON lines, on a real catalogue in a temporary home.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "commands/duplicate_group_records.h"
#include "db/catalogue_db.h"
#include "db/catalogue_statements.h"
#include "support/child_process.h"
#include "support/pdf_writer.h"
#include "support/sqlite_cli.h"
#include "support/temp_folder.h"
#include "support/test_media.h"
#include "tessil/fd.h"
#include "tessil/json.h"

extern char** environ;

using namespace pairwick;
using namespace pairwick::testing;
using tessil::Json;
namespace fs = std::filesystem;

namespace {

// Long enough for a loaded machine and a sanitizer build; a harness still running after it hangs.
constexpr auto kRunLimit = std::chrono::seconds(60);

// Runs the harness with every folder it uses under `root`: standard input from root/in.jsonl,
// output to root/out.jsonl and root/err.txt. Gives the wait status, or nothing when the harness
// had to be killed after kRunLimit, so that a hang fails the test instead of stopping it.
std::optional<int> run_harness_in(const fs::path& root,
                                  const std::string& harness = PAIRWICK_IPC_BINARY) {
    fs::create_directories(root / "tmp");
    // The child gets exactly these variables and nothing of the test's own environment, so its
    // home, data, state, cache and temporary folders all fall under root. The bus address names a
    // socket that is not created here.
    std::vector<std::string> env = {"HOME=" + (root / "home").string(),
                                    "XDG_DATA_HOME=" + (root / "data").string(),
                                    "XDG_STATE_HOME=" + (root / "state").string(),
                                    "XDG_CACHE_HOME=" + (root / "cache").string(),
                                    "TMPDIR=" + (root / "tmp").string(),
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                                        (root / "no-bus").string()};
    // envp holds pointers into the strings of env, so env must neither change nor go away before
    // posix_spawn returns. The list has to end with a null pointer.
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens these three files as its descriptors 0, 1 and 2. in.jsonl must already
    // exist, while the two output files are created or emptied, so after several runs in one root
    // they hold only the last run's text.
    posix_spawn_file_actions_addopen(&actions, 0, (root / "in.jsonl").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (root / "out.jsonl").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (root / "err.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string binary = harness;
    char* argv[] = {binary.data(), nullptr};
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    if (spawned != 0)
        return std::nullopt;
    // The child's pidfd turns readable when it ends; the limit only turns a hang into a failure.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    EXPECT_GE(pidfd, 0) << std::strerror(errno);
    pollfd ended{pidfd, POLLIN, 0};
    // poll gives 1 when the child has ended and 0 when the limit of 60 s, passed as 60000 ms, runs
    // out. Without a pidfd there is nothing to wait on, so the run counts as not ended in time and
    // the child is killed.
    const bool in_time =
        pidfd >= 0 &&
        tessil::retry_on_interrupt([&] {
            return ::poll(&ended, 1, static_cast<int>(kRunLimit / std::chrono::milliseconds(1)));
        }) == 1;
    if (pidfd >= 0)
        ::close(pidfd);
    // The kill has to come before waitpid, which would otherwise block for as long as a hung child
    // lives. The pid cannot have passed to another process yet, because the child is not reaped
    // until waitpid.
    if (!in_time)
        kill(pid, SIGKILL);
    int status = 0;
    if (tessil::retry_on_interrupt([&] { return waitpid(pid, &status, 0); }) != pid) {
        ADD_FAILURE() << "waitpid: " << std::strerror(errno);
        return std::nullopt;
    }
    // The status of a child killed here says only that it was killed, so it is dropped and the
    // caller sees a run without an end.
    if (!in_time)
        return std::nullopt;
    return status;
}

// Gives each test its own root folder. Runs inside one test share that folder, so a catalogue or
// journal left by one harness process is what the next one finds, and a test can check what
// survives between runs. Each call of run() or run_text() starts a new process, feeds it the lines
// and returns once it has ended.
class PairwickIpc : public ::testing::Test {
  protected:
    // Lies below the XDG_DATA_HOME that run_harness_in sets. The tests reach the harness's
    // catalogue, journal and instance lock through this path, so the two must stay in step.
    fs::path data_dir() const { return root / "data" / "com.noxaria.desktop"; }

    // Writes to the catalogue directly, before the harness starts. A listed path is in scope for
    // commands such as read_text_file_preview, which otherwise answer OUT_OF_SCOPE. A failed
    // ASSERT leaves only this helper, and the calling test goes on.
    void add_rows(const std::vector<std::string>& paths) {
        auto db = open_catalogue((data_dir() / "vectors.db").string());
        ASSERT_FALSE(db.is_error()) << db.error().text();
        std::vector<CatalogueRow> rows;
        for (const auto& path : paths)
            rows.push_back(CatalogueRow{.path = path, .size = 1});
        ASSERT_FALSE(catalogue_upsert_batch(*db.value(), rows).is_error());
    }

    // Runs the harness on `lines`; its output as written.
    std::string run_text(const std::vector<std::string>& lines,
                         const std::string& harness = PAIRWICK_IPC_BINARY) {
        std::string input;
        for (const auto& line : lines)
            input += line + "\n";
        write_file(root / "in.jsonl", input);
        std::optional<int> status = run_harness_in(root.path(), harness);
        // A run without an end, a death by signal and a non-zero exit code all fail the test, with
        // the harness's error output in the message. The output is still returned, so the caller's
        // own checks run as well.
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << (status ? std::to_string(*status) : "no end") << "\n"
            << read_file(root / "err.txt");
        return read_file(root / "out.jsonl");
    }

    // Runs the harness on `lines`; every output line parsed.
    std::vector<Json> run(const std::vector<std::string>& lines) {
        std::vector<Json> out;
        std::istringstream text(run_text(lines));
        for (std::string line; std::getline(text, line);)
            out.push_back(Json::parse(line)); // throws on anything that is not one JSON line
        return out;
    }

    // Keys are the ids as JSON text: the number 6 is found under 6, but the string start_scan only
    // under its name with the quotes around it. Lines with a null id, the reports of malformed
    // input, are left out.
    static std::map<std::string, Json> by_id(const std::vector<Json>& out) {
        std::map<std::string, Json> replies;
        for (const Json& line : out) {
            if (!line.contains("id") || line["id"].is_null())
                continue;
            std::string id = line["id"].dump();
            EXPECT_FALSE(replies.contains(id)) << "answered twice: " << id;
            replies[id] = line;
        }
        return replies;
    }

    // Every output line under the number of the input line it answers, for calls without an
    // "id": replies and refusals do not come in input order.
    static std::map<uint64_t, Json> by_line(const std::vector<Json>& out) {
        std::map<uint64_t, Json> answers;
        for (const Json& line : out) {
            uint64_t number = 0;
            if (line["id"].is_null()) {
                std::string text = line["err"].get<std::string>();
                constexpr std::string_view kPrefix = "malformed line ";
                if (text.starts_with(kPrefix))
                    std::from_chars(text.data() + kPrefix.size(), text.data() + text.size(),
                                    number);
            } else
                number = line["id"].get<uint64_t>();
            EXPECT_TRUE(answers.emplace(number, line).second) << "answered twice: " << line;
        }
        return answers;
    }

    // A copy of the harness with a model beside it that passes the engine's size check, and the
    // libraries and the ffmpeg the build puts beside the harness.
    fs::path harness_with_model() {
        // Call it once per test: copy_file throws when the target exists, and so does
        // create_symlink. The caller must pass the returned path to run_text, because the default
        // binary does not have this model beside it.
        const fs::path bin = root / "bin";
        fs::create_directories(bin / "models");
        fs::copy_file(PAIRWICK_IPC_BINARY, bin / "pairwick-ipc");
        // PAIRWICK_TEST_MODELS must name the folder with the padded model. When it is unset the
        // expectation fails, and the empty fallback only avoids building a path from a null
        // pointer.
        const char* models = std::getenv("PAIRWICK_TEST_MODELS");
        EXPECT_NE(models, nullptr);
        fs::create_symlink(fs::path(models ? models : "") / "thumb768_padded.onnx",
                           bin / "models" / "siglip_vision.onnx");
        const fs::path built = fs::path(PAIRWICK_IPC_BINARY).parent_path();
        // Either item may be missing from the build folder and is then skipped. canonical follows
        // links first, so the new link points at the real file even when the build folder itself
        // holds a link.
        for (const char* beside : {"libpdfium.so", "ffmpeg"})
            if (fs::exists(built / beside))
                fs::create_symlink(fs::canonical(built / beside), bin / beside);
        return bin / "pairwick-ipc";
    }

    TempFolder root;
};

// ok() and err() build the two reply shapes without an id, to compare with replies whose id has
// been taken off.
Json ok(Json value) {
    return Json{{"ok", std::move(value)}};
}
Json err(std::string text) {
    return Json{{"err", std::move(text)}};
}

} // namespace

// Sends all the calls to one harness process, each with its command name as id, because replies
// may come in another order than the calls. Calls that affect each other, such as clear_cache and
// the preview, therefore have no fixed sequence either.
TEST_F(PairwickIpc, every_command_is_answered_exactly_once) {
    std::string file = (root / "files" / "note.txt").string();
    write_file(file, "héllo");
    add_rows({file});
    // This path is neither on disk nor in the catalogue. Commands that guard their scope answer
    // OUT_OF_SCOPE for it, and the others answer with an error of their own.
    std::string not_here = (root / "files" / "missing.mp4").string();
    const std::vector<std::pair<std::string, Json>> calls = {
        {"start_scan",
         {{"pathA", "/nope"},
          {"scanPhotos", true},
          {"scanVideos", true},
          {"scanAudio", true},
          {"scanDocs", true},
          {"scanOthers", true},
          {"threshold", 0.9}}},
        {"recluster", {{"threshold", 0.5}}},
        {"cancel_scan", Json::object()},
        {"clear_cache", Json::object()},
        {"delete_files", {{"files", Json::array()}}},
        {"delete_files_permanent", {{"files", {not_here}}}},
        {"move_files", {{"files", {file}}, {"destDir", not_here}}},
        {"select_folder", Json::object()},
        {"select_folders", Json::object()},
        {"show_in_folder", {{"path", not_here}}},
        {"canonical_paths", {{"paths", {(root / "files" / ".." / "files").string(), "x"}}}},
        {"read_text_file_preview", {{"path", file}}},
        {"get_discrete_metadata", {{"path", not_here}}},
        {"get_discrete_frame", {{"path", file}, {"index", -1}}},
        {"get_video_poster", {{"path", file}}},
        {"get_video_slideshow", {{"path", "concat:" + file}}},
        {"is_video_native", {{"path", file}}},
        {"ensure_playable_mp4", {{"path", file}}},
        {"get_video_duration", {{"path", not_here}}},
        {"get_video_resolution", Json::object()},
        {"start_hls_stream", {{"path", file}, {"width", 480}}},
        {"stop_hls_stream", {{"path", file}}},
        {"get_hls_base_url", Json::object()},
        {"start_composite_stream", {{"paths", {file}}, {"cols", 2}, {"audio", nullptr}}},
        {"stop_composite_stream", {{"paths", {file}}, {"cols", 2}, {"audio", nullptr}}},
        {"composite_layout", {{"paths", {file}}, {"cols", 2}, {"ars", {1.5}}}},
        {"frontend_log", {{"message", "[TEST] hello"}}},
        {"latest_version", Json::object()},
        {"probe_file", Json::object()},
        {"probe_mode", Json::object()},
        {"probe_scan_dir", Json::object()},
        {"probe_play_delay", Json::object()},
        {"probe_cmp_mute_ms", Json::object()},
        {"probe_exit_ms", Json::object()},
        {"probe_scrub_ms", Json::object()},
        {"probe_scrub_pct", Json::object()},
        {"probe_drag_steps", Json::object()},
        {"probe_drag_repeat", {{"ignored", true}}},
        {"probe_scan_pct", Json::object()},
    };
    // The ids are the names, so 39 replies below mean 39 different commands answered. A name
    // listed twice would fail in by_id as answered twice.
    ASSERT_EQ(calls.size(), 39u);
    std::vector<std::string> lines;
    for (const auto& [name, args] : calls)
        lines.push_back(Json{{"cmd", name}, {"args", args}, {"id", name}}.dump());
    auto replies = by_id(run(lines));
    ASSERT_EQ(replies.size(), 39u);
    // Looks a reply up by its quoted name and takes the id off, so that it compares directly with
    // ok() and err(). A missing reply makes at() throw, which fails the test.
    auto answer = [&](const std::string& name) {
        Json line = replies.at(Json(name).dump());
        line.erase("id");
        return line;
    };
    EXPECT_EQ(answer("start_scan"), err("NO_SCAN_DIR"));
    EXPECT_EQ(answer("recluster"), ok(Json::array()));
    EXPECT_EQ(answer("cancel_scan"), ok(nullptr));
    EXPECT_EQ(answer("clear_cache"), ok(nullptr));
    // Only success is checked for the empty list, not what the reply carries.
    EXPECT_TRUE(answer("delete_files").contains("ok"));
    EXPECT_EQ(answer("delete_files_permanent"), err("OUT_OF_SCOPE:" + not_here));
    EXPECT_EQ(answer("move_files"), err("NO_DEST_DIR"));
    EXPECT_EQ(answer("select_folder"), ok(nullptr));
    EXPECT_EQ(answer("select_folders"), ok(Json::array()));
    EXPECT_EQ(answer("show_in_folder"), err("OUT_OF_SCOPE:" + not_here));
    EXPECT_EQ(answer("canonical_paths"), ok({fs::canonical(root / "files").string(), "x"}));
    // The preview either ran before clear_cache or was refused after it; both are real answers.
    Json preview = answer("read_text_file_preview");
    EXPECT_TRUE(preview == ok("héllo") || preview == err("OUT_OF_SCOPE:" + file)) << preview;
    // A negative index is refused while the arguments are read, so the answer names the argument
    // and the expected type and says nothing about the file.
    EXPECT_EQ(answer("get_discrete_frame"),
              err("invalid args `index` for command `get_discrete_frame`: invalid value: integer "
                  "`-1`, expected usize"));
    EXPECT_EQ(answer("get_video_slideshow"), err("Failed to extract any slideshow frames"));
    EXPECT_EQ(answer("is_video_native"), ok(false));
    EXPECT_EQ(answer("ensure_playable_mp4"), ok(nullptr));
    // No scope guard here: the missing file is probed like any other.
    EXPECT_EQ(answer("get_video_duration"), err("unknown video duration"));
    EXPECT_EQ(answer("get_video_resolution"),
              err("invalid args `path` for command `get_video_resolution`: command "
                  "get_video_resolution missing required key path"));
    // ffmpeg cannot read the text file: the encoder ends without a segment.
    EXPECT_EQ(answer("start_hls_stream"), err("HLS не стартовал за 20000 мс (кодек libx264) — "
                                              "ffmpeg упал или слишком медленный"));
    // The media server's base URL: loopback, a system-chosen port and the 32-digit token.
    Json base_url = answer("get_hls_base_url");
    ASSERT_TRUE(base_url.contains("ok") && base_url["ok"].is_string()) << base_url;
    EXPECT_TRUE(std::regex_match(base_url["ok"].get<std::string>(),
                                 std::regex(R"(http://127\.0\.0\.1:\d+/[0-9a-f]{32})")))
        << base_url;
    EXPECT_EQ(answer("start_composite_stream"), err("Все файлы группы нечитаемы"));
    EXPECT_EQ(answer("stop_composite_stream"), ok(nullptr));
    EXPECT_EQ(answer("stop_hls_stream"), ok(nullptr));
    // One cell: the two columns asked for are more than the cells, so one column of 1.5 × 480.
    EXPECT_EQ(
        answer("composite_layout"),
        ok(Json::parse(R"({"layout":{"rows":1,"cols":1,"cell_w":480,"cell_h":480},)"
                       R"("content_w":720,"content_h":480,"cells":[{"path":)" +
                       Json(file).dump() + R"(,"row":0,"col":0,"x":0,"y":0,"w":720,"h":480}]})")));
    EXPECT_EQ(answer("frontend_log"), ok(nullptr));
    EXPECT_TRUE(answer("latest_version").contains("err")); // no update server reachable here
    // These are the answers in the bare environment run_harness_in passes. probe_drag_repeat was
    // called with an argument named ignored and still answers its number, so an extra argument is
    // not an error.
    EXPECT_EQ(answer("probe_file"), ok(""));
    EXPECT_EQ(answer("probe_scan_dir"), ok(""));
    EXPECT_EQ(answer("probe_play_delay"), ok(4000));
    EXPECT_EQ(answer("probe_scrub_pct"), ok(60));
    EXPECT_EQ(answer("probe_drag_repeat"), ok(1));
    EXPECT_EQ(answer("probe_scan_pct"), ok(85));
}

TEST_F(PairwickIpc, malformed_lines_are_reported_and_the_harness_goes_on) {
    // Bytes 1 to 8191 are plain letters, byte 8192 is the first half of the two-byte letter and
    // byte 8193 its second half.
    std::string cut = (root / "files" / "cut.txt").string();
    write_file(cut, std::string(8191, 'a') + "\xD0\xB6" + "more"); // "ж" split at 8192
    add_rows({cut});
    auto out = run({
        "not json",
        "[1, 2]",
        R"({"cmd": "cancel_scan", "arg": {}})",
        R"({"cmd": 5})",
        R"({"args": {}})",
        "",
        R"({"cmd": "START_SCAN", "args": {}})",
        R"({"cmd": "read_text_file_preview", "args": {"path": ")" + cut + R"("}})",
        R"({"cmd": "get_video_duration", "args": [1]})",
    });
    // Nine lines go in and eight answers come out: the empty sixth line gets no answer and no
    // number. START_SCAN, the seventh line written, is therefore answered under id 6, and the two
    // calls after it under 7 and 8.
    ASSERT_EQ(out.size(), 8u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_TRUE(out[i]["id"].is_null()) << out[i];
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means that the text begins with the prefix.
        EXPECT_EQ(
            out[i]["err"].get<std::string>().rfind("malformed line " + std::to_string(i + 1), 0),
            0u)
            << out[i];
    }
    // A misspelled key refuses the whole line; the command is not run as if it had come without
    // arguments.
    EXPECT_NE(out[2]["err"].get<std::string>().find("unknown field \"arg\""), std::string::npos);
    auto replies = by_id(out);
    EXPECT_EQ(replies.at("6"), Json({{"id", 6}, {"err", "Command START_SCAN not found"}}));
    // The preview stops after 8192 bytes and so cuts the letter in half. The lone first byte comes
    // back as U+FFFD, the bytes ef bf bd, and nothing of "more" appears.
    EXPECT_EQ(replies.at("7"), Json({{"id", 7}, {"ok", std::string(8191, 'a') + "\xEF\xBF\xBD"}}));
    // Arguments given as an array pass as a well-formed line, but hold no key named path, so the
    // command answers with an ordinary error under its id.
    EXPECT_EQ(replies.at("8"),
              Json({{"id", 8},
                    {"err", "invalid args `path` for command `get_video_duration`: command "
                            "get_video_duration missing required key path"}}));
}

TEST_F(PairwickIpc, clear_cache_empties_the_real_catalogue) {
    std::string file = (root / "files" / "a.txt").string();
    write_file(file, "kept on disk");
    add_rows({file});
    std::string preview =
        Json{{"cmd", "read_text_file_preview"}, {"args", {{"path", file}}}}.dump();
    // Three separate processes work on the same catalogue one after another. Within a single run
    // the preview could overtake clear_cache, while here the order is certain, and the last run
    // shows that the clearing reached the disk.
    auto before = by_id(run({preview}));
    EXPECT_EQ(before.at("1")["ok"], "kept on disk");
    auto after = by_id(run({R"({"cmd":"clear_cache"})"}));
    EXPECT_EQ(after.at("1")["ok"], nullptr);
    auto refused = by_id(run({preview}));
    EXPECT_EQ(refused.at("1")["err"], "OUT_OF_SCOPE:" + file);
    // Clearing removes the catalogue's knowledge of the file, and so its scope, but must leave the
    // file itself untouched.
    EXPECT_EQ(read_file(file), "kept on disk");
}

TEST_F(PairwickIpc, lines_the_json_reader_refuses_are_reported_and_the_harness_goes_on) {
    // A double ends near 1.8e308, so none of these numbers fits. They sit at the top level, inside
    // args and inside an array, to show that the place does not matter. Each is paired with the
    // spelling the error must quote unchanged, capital E and plus sign included.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"id":1e400})", "1e400"},
        {R"({"cmd":"probe_scan_pct","args":{"threshold":-1e999}})", "-1e999"},
        {R"({"cmd":"recluster","args":{"threshold":[0.5,2E+308]}})", "2E+308"},
    };
    std::vector<std::string> lines;
    for (const auto& [line, number] : refused)
        lines.push_back(line);
    lines.push_back(R"({"cmd":"probe_scan_pct"})");
    auto answers = by_line(run(lines));
    ASSERT_EQ(answers.size(), refused.size() + 1);
    // Lines count from 1 and the table from 0, hence i + 1. A missing answer would be created here
    // as null by operator[] and fail the comparison.
    for (size_t i = 0; i < refused.size(); ++i)
        EXPECT_EQ(answers[i + 1],
                  Json({{"id", nullptr},
                        {"err", "malformed line " + std::to_string(i + 1) +
                                    ": not readable JSON ([json.exception.out_of_range.406] "
                                    "number overflow parsing '" +
                                    refused[i].second + "')"}}));
    // A good call after the refused lines shows that the harness went on reading, and its id shows
    // that refused lines count in the numbering.
    EXPECT_EQ(answers[refused.size() + 1], Json({{"id", refused.size() + 1}, {"ok", 85}}));
}

TEST_F(PairwickIpc, lines_nested_deeper_than_128_levels_are_refused_and_the_harness_goes_on) {
    // arrays(3) gives [[[]]], and objects(2) gives {"a":{"a":1}}; both are built as text, so no
    // JSON library has to handle the depth on the test's side.
    auto arrays = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto objects = [](size_t depth) {
        std::string text;
        for (size_t i = 0; i < depth; ++i)
            text += R"({"a":)";
        return text + "1" + std::string(depth, '}');
    };
    // The value is pasted in as raw JSON, so a string argument must bring its own quotes and
    // escapes.
    auto args_of = [](const std::string& command, const std::string& key,
                      const std::string& value) {
        return R"({"cmd":")" + command + R"(","args":{")" + key + R"(":)" + value + "}}";
    };
    auto too_deep = [](size_t line) {
        return Json({{"id", nullptr},
                     {"err", "malformed line " + std::to_string(line) +
                                 ": nested deeper than 128 levels"}});
    };
    // The call object and its args take two levels.
    const std::vector<std::pair<std::string, Json>> cases = {
        {args_of("probe_scan_pct", "a", arrays(126)), Json({{"id", 1}, {"ok", 85}})},
        {args_of("probe_scan_pct", "a", arrays(127)), too_deep(2)},
        {args_of("probe_scan_pct", "a", arrays(70'000)), too_deep(3)},
        {args_of("probe_scan_pct", "a", objects(70'000)), too_deep(4)},
        {std::string(70'000, '['), too_deep(5)},
        {"]" + std::string(70'000, '{'), too_deep(6)},
        {args_of("get_video_duration", "path", objects(126)),
         Json({{"id", 7},
               {"err", "invalid args `path` for command `get_video_duration`: invalid type: map, "
                       "expected a string"}})},
        // Brackets inside a string, after an escaped quote, are text and not nesting.
        {args_of("frontend_log", "message", R"("\")" + std::string(70'000, '[') + R"(")"),
         Json({{"id", 8}, {"ok", nullptr}})},
        {R"({"cmd":"probe_scan_pct"})", Json({{"id", 9}, {"ok", 85}})},
    };
    std::vector<std::string> lines;
    for (const auto& [line, reply] : cases)
        lines.push_back(line);
    auto answers = by_line(run(lines));
    ASSERT_EQ(answers.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(answers[i + 1], cases[i].second) << "line " << i + 1;
}

// An interrupted move batch's journal replays only in the process that holds the instance lock:
// while another process holds it, the batch may be that one's and still running.
TEST_F(PairwickIpc, replays_the_journal_only_while_holding_the_instance_lock) {
    // source is where the photo was before the batch and moved is where the batch put it. Only
    // moved exists on disk at the start, as after a crash between the move and the end of the
    // batch.
    const fs::path source = root / "files" / "a.jpg", moved = root / "picked" / "a.jpg";
    write_file(moved, "photo");
    fs::create_directories(data_dir());
    // The first journal line announces a pending batch with its targets, the second records one
    // move as a pair of old and new path. Json(...).dump() supplies the quotes and escapes for the
    // paths.
    write_file(data_dir() / "fs_transactions.journal",
               "{\"op\":\"move\",\"status\":\"pending\",\"targets\":[" +
                   Json(source.string()).dump() + "]}\n{\"move\":[" + Json(source.string()).dump() +
                   "," + Json(moved.string()).dump() + "]}\n");

    {
        // Another instance: holds the lock for as long as the harness runs.
        int lock =
            ::open((data_dir() / ".instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        // flock locks conflict between separate openings of a file, so the harness cannot take
        // this one as well. O_CLOEXEC keeps the descriptor out of the harness, and LOCK_NB makes a
        // lock that is already held fail at once instead of blocking the test.
        ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
        run({});
        ::close(lock);
    }
    // The run under a foreign lock must leave both the journal and the moved photo as they were.
    // The lock was released when its descriptor was closed above, so the next run can take it.
    EXPECT_TRUE(fs::exists(data_dir() / "fs_transactions.journal"));
    EXPECT_EQ(read_file(moved), "photo");
    EXPECT_FALSE(fs::exists(source));

    // No command is needed for the replay: with the lock free, a run on empty input already puts
    // the photo back and removes the journal.
    run({});
    EXPECT_FALSE(fs::exists(data_dir() / "fs_transactions.journal"));
    EXPECT_EQ(read_file(source), "photo");
    EXPECT_FALSE(fs::exists(moved));
    // err.txt is emptied at each start, so this message can only come from the second run.
    EXPECT_NE(read_file(root / "err.txt")
                  .find("TxJournal: restored 1 file(s) from an interrupted move batch"),
              std::string::npos)
        << read_file(root / "err.txt");
}

TEST_F(PairwickIpc, empty_input_always_ends) {
    constexpr int kRuns = 100;
    constexpr size_t kWorkers = 4;
    // Pinning to a CPU outside this process's allowed set would fail, for example in a container,
    // so the workers choose only from the CPUs found here.
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            cpus.push_back(cpu);
    std::atomic<int> next{0};
    std::atomic<int> hung{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> workers;
    for (size_t w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            // A harness held to one CPU far more often meets the end of its input before its
            // loop runs: the order in which the quit used to be lost.
            cpu_set_t one;
            CPU_ZERO(&one);
            // Workers share CPUs when there are fewer than four: with two, workers 0 and 2 get the
            // first and workers 1 and 3 the second.
            CPU_SET(cpus[w % cpus.size()], &one);
            sched_setaffinity(0, sizeof one, &one); // this thread; the harness inherits it
            // The shared counter hands out the runs 0 to 99 among the workers, so 100 runs are
            // made in total whichever thread is faster. Each worker stops at the first number past
            // the end.
            while (next++ < kRuns) {
                // Each run gets a folder of its own inside root, so harnesses running at the same
                // time share no input, output, catalogue or instance lock.
                TempFolder run_root(root.path());
                write_file(run_root / "in.jsonl", "");
                std::optional<int> status = run_harness_in(run_root.path());
                // No status means that the harness was killed at the limit or could not be started
                // or waited for. A run that ended counts as failed when it did not exit with 0 or
                // wrote anything, since empty input has nothing to answer.
                if (!status)
                    ++hung;
                else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0 ||
                         !read_file(run_root / "out.jsonl").empty())
                    ++failed;
            }
        });
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(hung.load(), 0) << "of " << kRuns << " runs";
    EXPECT_EQ(failed.load(), 0) << "of " << kRuns << " runs";
}

namespace {

// The groups a reply's records describe, read back from their text.
std::vector<DuplicateGroup> groups_of(const Json& records) {
    std::vector<DuplicateGroup> groups;
    for (const Json& group : records) {
        DuplicateGroup& out = groups.emplace_back();
        out.id = group.at("id").get<uint64_t>();
        for (const Json& file : group.at("files")) {
            CatalogueRow& row = out.files.emplace_back();
            row.path = file.at("path").get<std::string>();
            row.size = file.at("size").get<uint64_t>();
            row.mtime = file.at("mtime").get<double>();
            if (!file.at("phash").is_null())
                row.phash = file.at("phash").get<std::string>();
            row.resolution = file.at("resolution").get<std::string>();
            row.duration = file.at("duration").get<double>();
            row.codec = file.at("codec").get<std::string>();
            row.sharpness = file.at("sharpness").get<double>();
            row.fps = file.at("fps").get<double>();
            row.last_scan = file.at("last_scan").get<double>();
            row.similarity = file.at("similarity").get<float>();
        }
    }
    return groups;
}

} // namespace

// The reply to a scan once was parsed and written again by the JSON library, which writes
// 0.00001 as 1e-05: the page must get the records writer's own text.
TEST_F(PairwickIpc, a_scan_reply_is_the_records_writers_text_byte_for_byte) {
    const fs::path harness = harness_with_model();

    // A photo and its copy, one dated 10 microseconds after the epoch.
    const fs::path photos = root / "photos";
    fs::create_directories(photos);
    auto made = run_program({"/usr/local/bin/convert", "-size", "320x240", "gradient:red-blue",
                             (photos / "a.jpg").string()});
    ASSERT_EQ(made.status, 0) << made.output;
    fs::copy_file(photos / "a.jpg", photos / "b.jpg");
    // The first entry is the access time and the second the modification time. 10'000 nanoseconds
    // are 0.00001 seconds, the value looked for in the reply below.
    const struct timespec times[2] = {{0, 10'000}, {0, 10'000}};
    ASSERT_EQ(utimensat(AT_FDCWD, (photos / "a.jpg").c_str(), times, 0), 0);

    const Json scan = {{"cmd", "start_scan"},
                       {"id", 1},
                       {"args",
                        {{"pathA", photos.string()},
                         {"scanPhotos", true},
                         {"scanVideos", false},
                         {"scanAudio", false},
                         {"scanDocs", false},
                         {"scanOthers", false},
                         {"threshold", 0.9}}}};
    const std::string out = run_text({scan.dump()}, harness.string());

    // The reply is cut out as text, because parsing and dumping it would replace the very spelling
    // under test. From {"id":1,"ok":[...]} the prefix and the last brace are dropped, which leaves
    // [...].
    const std::string prefix = R"({"id":1,"ok":)";
    std::string reply;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(prefix) && line.ends_with("}"))
            reply = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    // An error reply does not match the prefix, so a failed scan also stops here, with the full
    // output and the error text shown.
    ASSERT_FALSE(reply.empty()) << out << read_file(root / "err.txt");
    std::vector<DuplicateGroup> groups = groups_of(Json::parse(reply));
    ASSERT_EQ(groups.size(), 1u) << reply;
    ASSERT_EQ(groups[0].files.size(), 2u) << reply;
    // The values are read back from the reply and written again by the records writer. Equal text
    // means that the reply had the writer's field order, spacing and number format, and that its
    // numbers survive the round trip.
    EXPECT_EQ(reply, serialize_duplicate_groups(groups));
    // The dated copy's mtime in the records' plain form, where the JSON library writes 1e-05.
    EXPECT_NE(reply.find(R"("mtime":0.00001)"), std::string::npos) << reply;
}

// Every kind on over one folder of photos, a document, audio, an archive and texts: each file
// gets its row, and the copies of each kind (an audio copy in another format among them) group.
TEST_F(PairwickIpc, a_scan_of_every_kind_gives_every_file_a_row_and_groups_each_kinds_copies) {
    const fs::path harness = harness_with_model();
    const fs::path mixed = root / "mixed";
    fs::create_directories(mixed);
    auto made = run_program({"/usr/bin/convert", "-size", "320x240", "plasma:fractal", "-seed", "7",
                             (mixed / "photo.jpg").string()});
    ASSERT_EQ(made.status, 0) << made.output;
    fs::copy_file(mixed / "photo.jpg", mixed / "photo copy.jpg");
    write_pdf(mixed / "manual.pdf", PdfSpec{.pages = {{.lines = filler_lines(120, 3)}}});
    fs::copy_file(mixed / "manual.pdf", mixed / "manual (1).pdf");
    make_speech((mixed / "talk.wav").string(),
                "The quick brown fox jumps over the lazy dog, and then the band plays on until "
                "the evening bells begin to ring.");
    // The mp3 holds the same speech in different bytes, so this pair can group only by its sound.
    // The other pairs in the folder are plain byte copies.
    run_ffmpeg_tool({"-i", (mixed / "talk.wav").string(), (mixed / "talk.mp3").string()});
    // The texts to be packed lie outside the scanned folder; inside it they would get rows of
    // their own and upset the exact list of rows below.
    write_file(root / "archived" / "a.txt", "first file in the archive");
    write_file(root / "archived" / "b.txt", "second file in the archive");
    // The -j option stores the files without their folder names and -q keeps zip quiet.
    made = run_program({"/usr/bin/zip", "-j", "-q", (mixed / "archive.zip").string(),
                        (root / "archived" / "a.txt").string(),
                        (root / "archived" / "b.txt").string()});
    ASSERT_EQ(made.status, 0) << made.output;
    fs::copy_file(mixed / "archive.zip", mixed / "archive copy.zip");
    write_file(mixed / "notes.txt", "a text file and nothing else");
    fs::copy_file(mixed / "notes.txt", mixed / "old notes.txt");

    const Json scan = {{"cmd", "start_scan"},
                       {"id", 1},
                       {"args",
                        {{"pathA", mixed.string()},
                         {"scanPhotos", true},
                         {"scanVideos", true},
                         {"scanAudio", true},
                         {"scanDocs", true},
                         {"scanOthers", true},
                         {"threshold", 0.9}}}};
    const std::string out = run_text({scan.dump()}, harness.string());
    Json reply;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        Json parsed = Json::parse(line);
        // The output may hold lines other than the reply, and value() gives null for a line
        // without an id, so only the answer to this scan is kept.
        if (parsed.value("id", Json()) == 1)
            reply = parsed;
    }
    ASSERT_TRUE(reply.contains("ok")) << out << read_file(root / "err.txt");

    // Sets of names make the comparison independent of the order of groups and of files within a
    // group.
    std::set<std::set<std::string>> groups;
    for (const DuplicateGroup& group : groups_of(reply["ok"])) {
        std::set<std::string> names;
        for (const CatalogueRow& file : group.files)
            names.insert(fs::path(file.path).filename().string());
        groups.insert(names);
    }
    EXPECT_EQ(groups, (std::set<std::set<std::string>>{{"photo.jpg", "photo copy.jpg"},
                                                       {"manual.pdf", "manual (1).pdf"},
                                                       {"talk.wav", "talk.mp3"},
                                                       {"archive.zip", "archive copy.zip"},
                                                       {"notes.txt", "old notes.txt"}}))
        << reply.dump();

    // One row per file, each with its kind's digest or print.
    const std::string rows = sqlite3_query(
        (data_dir() / "vectors.db").string(),
        "SELECT replace(path, '" + mixed.string() +
            "/', '') || ' ' || CASE WHEN phash LIKE 'afp:%' THEN 'afp' WHEN phash LIKE 'b3:%' "
            "THEN 'b3' WHEN length(phash) = 64 THEN 'digest' ELSE 'none' END FROM metadata "
            "ORDER BY path");
    // SQLite compares the paths byte by byte here, and a space sorts before a dot, so "archive
    // copy.zip" comes ahead of "archive.zip". The words stand for the stored phash: its afp: or
    // b3: prefix, or digest for a text of 64 characters. A row with anything else would read none.
    EXPECT_EQ(rows, "archive copy.zip b3\narchive.zip b3\nmanual (1).pdf digest\n"
                    "manual.pdf digest\nnotes.txt b3\nold notes.txt b3\nphoto copy.jpg digest\n"
                    "photo.jpg digest\ntalk.mp3 afp\ntalk.wav afp");
}

// More video starts at once than there are transcode slots, streams and mosaics alike: every
// start is answered (its stream, or busy once its wait for a slot runs out) and the harness
// lives on to end normally.
TEST_F(PairwickIpc, more_video_starts_than_transcode_slots_are_each_answered) {
    const fs::path videos = root / "videos";
    fs::create_directories(videos);
    std::vector<std::string> clips;
    for (int i = 0; i < 12; ++i) {
        clips.push_back((videos / ("clip" + std::to_string(i) + ".mp4")).string());
        make_test_video(clips.back(), "testsrc2=size=320x240:rate=25", 2);
    }
    std::vector<std::string> lines;
    uint64_t id = 0;
    for (const auto& clip : clips) {
        // Each clip is asked for in two widths, which makes 24 stream starts with the ids 1 to 24.
        for (int width : {0, 480})
            lines.push_back(Json{
                {"cmd", "start_hls_stream"},
                {"args", {{"path", clip}, {"width", width}}},
                {"id", ++id}}.dump());
    }
    // Marks the border between the two kinds: ids up to 24 are streams, and the 12 mosaics that
    // follow take 25 to 36. The check below picks the expected busy text by it.
    const uint64_t streams = id;
    // Each mosaic pairs a clip with the next one, and the last clip wraps round to the first, so
    // no two mosaics ask for the same pair in the same order.
    for (size_t i = 0; i < clips.size(); ++i)
        lines.push_back(Json{
            {"cmd", "start_composite_stream"},
            {"args", {{"paths", {clips[i], clips[(i + 1) % clips.size()]}}}},
            {"id", ++id}}.dump());
    auto replies = by_id(run(lines));
    // by_id already fails on a second answer to the same id, so an equal count means that each
    // start was answered exactly once.
    ASSERT_EQ(replies.size(), id);
    for (uint64_t i = 1; i <= id; ++i) {
        const Json& reply = replies[Json(i).dump()];
        const bool stream = i <= streams;
        // Which starts win a slot depends on timing, so either outcome is accepted for each id. An
        // error, however, must be the exact busy text of its kind; any other failure of a start
        // fails the test.
        if (reply.contains("ok")) {
            ASSERT_TRUE(reply["ok"].contains("url")) << reply;
            EXPECT_TRUE(reply["ok"]["url"].get<std::string>().ends_with("/stream.m3u8")) << reply;
        } else {
            EXPECT_EQ(reply["err"], stream ? "HLS busy: все слоты транскодов заняты (повторите "
                                             "попытку)"
                                           : "libx264: semaphore timeout: слот транскода не "
                                             "освободился за 15с")
                << reply;
        }
    }
}

namespace {

// True once no process `pid` is left (gone, or at least ended), polled up to a safety limit.
bool process_ends(pid_t pid) {
    // A pidfd turns readable when the process ends; the minute only turns a hang into a failure.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // ESRCH means that the process is already gone, which counts as ended. Any other error leaves
    // its state unknown and counts as still running.
    if (pidfd < 0)
        return errno == ESRCH;
    pollfd ended{pidfd, POLLIN, 0};
    // The encoder is a child of the harness and not of this test, so waitpid could not wait for
    // it, while a pidfd works for any process.
    const int ready = tessil::retry_on_interrupt([&] { return ::poll(&ended, 1, 60'000); });
    ::close(pidfd);
    return ready == 1;
}

} // namespace

// The harness ends the way the window does: a running encoder is killed and the program's
// temporary files are removed.
TEST_F(PairwickIpc, the_harness_exit_leaves_no_encoder_and_no_temporary_files) {
    const fs::path bin = root / "bin";
    fs::create_directories(bin);
    fs::copy_file(PAIRWICK_IPC_BINARY, bin / "pairwick-ipc");
    // An ffmpeg that notes its pid and encodes its input over and over: it never ends by itself.
    const fs::path pids = root / "ffmpeg-pids";
    // $$ is the shell's pid, and exec turns that same process into ffmpeg, so the noted number is
    // the encoder's own. >> keeps one line for each start. -re reads the input at its natural
    // speed and -stream_loop -1 repeats it without end; both stand before the harness's arguments
    // because they apply to the input that follows them.
    write_file(bin / "ffmpeg", "#!/bin/sh\necho $$ >> '" + pids.string() +
                                   "'\nexec /usr/bin/ffmpeg -re -stream_loop -1 \"$@\"\n");
    // The script must be executable to be started as a program.
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    const std::string video = (root / "videos" / "clip.mp4").string();
    fs::create_directories(root / "videos");
    make_test_video(video, "testsrc2=size=320x240:rate=25", 4);
    // The folder is made here, earlier than run_harness_in would do it, because the leftover files
    // have to be in place before the harness starts.
    fs::create_directories(root / "tmp");
    // The two nx_ files must be gone at the end and kept.txt must remain, which shows that the
    // cleanup picks files by name and does not empty the folder.
    for (const char* name : {"nx_slideshow_a.jpg", "nx_audio_b.wav", "kept.txt"})
        write_file(root / "tmp" / name, "x");

    const std::string out = run_text(
        {Json{{"cmd", "start_hls_stream"}, {"args", {{"path", video}, {"width", 480}}}, {"id", 1}}
             .dump()},
        (bin / "pairwick-ipc").string());
    // The start must have succeeded; otherwise no encoder would be running when the input ends,
    // and the checks below would prove nothing.
    EXPECT_NE(out.find(R"({"id":1,"ok":{"url":)"), std::string::npos) << out;

    std::vector<pid_t> started;
    std::ifstream listed(pids);
    for (pid_t pid = 0; listed >> pid;)
        started.push_back(pid);
    // An empty list would let the loop below pass without checking a single process.
    EXPECT_FALSE(started.empty());
    for (pid_t pid : started) {
        const bool ended = process_ends(pid);
        EXPECT_TRUE(ended) << "ffmpeg " << pid << " outlived the harness";
        // An encoder that survived would loop for ever, so the test ends it itself after reporting
        // the failure.
        if (!ended)
            ::kill(pid, SIGKILL);
    }
    EXPECT_FALSE(fs::exists(root / "tmp" / "nx_slideshow_a.jpg"));
    EXPECT_FALSE(fs::exists(root / "tmp" / "nx_audio_b.wav"));
    EXPECT_TRUE(fs::exists(root / "tmp" / "kept.txt"));
}
