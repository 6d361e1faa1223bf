// The real application under Xvfb: start-up output and folders, every road out, refused starts.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_process.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using namespace pairwick::testing;
using namespace std::chrono_literals;

namespace {

// Generous limits: they only turn a hang into a failure.
constexpr auto kStartLimit = 120s;
constexpr auto kEndLimit = 60s;

// Reads the mode of a link itself, not of its target. The mask keeps the set-id and sticky bits
// beside the permissions, so a comparison with 0700 fails on those too. When lstat fails, the
// zeroed status gives 0, which matches neither mode expected below.
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// The trial run happens once per test process, on the first call; the static keeps its answer for
// every later start.
bool sandbox_works() {
    static const bool works = std::system("bwrap --ro-bind / / true >/dev/null 2>&1") == 0;
    return works;
}

// One start of the application: a fresh home, a private temporary folder of its own.
class ApplicationRun : public ::testing::Test {
  protected:
    // One server serves the whole suite, so all tests share a display: a window left by one test
    // could be taken for the next one's.
    static void SetUpTestSuite() { s_x = new XServer(); }
    static void TearDownTestSuite() {
        delete s_x;
        s_x = nullptr;
    }

    // Both folders hang off HOME because environment() sets no XDG variable that would move them.
    fs::path data_dir() const { return m_home / ".local/share/com.noxaria.desktop"; }
    fs::path log_dir() const { return m_home / ".local/state/com.noxaria.desktop"; }

    // Nothing is inherited from the test's own environment, so a variable the application needs
    // has to be added here.
    std::map<std::string, std::string> environment(bool with_display = true) const {
        std::map<std::string, std::string> env{
            {"HOME", m_home.string()},
            {"TMPDIR", m_temp.path().string()},
            {"PATH", "/usr/bin:/bin"},
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
        };
        if (with_display)
            env["DISPLAY"] = s_x->display();
        // WebKitGTK builds its sandbox with bwrap; where bwrap cannot run, the web view needs this
        // switch to start at all.
        if (!sandbox_works())
            env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
        return env;
    }

    std::unique_ptr<AppProcess> start(std::map<std::string, std::string> env) {
        return std::make_unique<AppProcess>(PAIRWICK_APP, env);
    }

    // Started and set up: the main window is mapped and the start-up lines are out.
    std::unique_ptr<AppProcess> start_ready(std::map<std::string, std::string> env) {
        auto app = start(std::move(env));
        // The window is found by title alone, so with another instance on the display this could
        // be that one's window. If none comes, m_window is left all zero.
        auto window = wait_for_window(s_x->display(), "Pairwick", kStartLimit);
        EXPECT_TRUE(window) << app->err() << s_x->state();
        m_window = window.value_or(WindowFacts{});
        EXPECT_TRUE(app->wait_for_stderr("SigLIP pool", kStartLimit)) << app->err();
        return app;
    }

    // The temporary entries of the exit clean-up's rule: five of ours, two that stay.
    void plant_temp_fixture() {
        for (const char* file :
             {"nx_poster25_a.jpg", "nx_sample_x_/f1.jpg", "nx_audio_k.mp3", "nx_afp_u.pcm",
              "nx_slideshow_k_0001.jpg", "nx_hls_k/index.m3u8", "nx_http.log"})
            write_file(m_temp / file, "x");
    }

    // The kept folder is checked through the file inside it, so a clean-up that merely emptied the
    // folder fails too.
    void expect_temp_fixture_cleaned() {
        for (const char* gone : {"nx_poster25_a.jpg", "nx_sample_x_", "nx_audio_k.mp3",
                                 "nx_afp_u.pcm", "nx_slideshow_k_0001.jpg"})
            EXPECT_FALSE(fs::exists(m_temp / gone)) << gone;
        EXPECT_TRUE(fs::exists(m_temp / "nx_hls_k/index.m3u8"));
        EXPECT_TRUE(fs::exists(m_temp / "nx_http.log"));
    }

    static void expect_status(const std::optional<pairwick::SidecarTerminated>& end, int code,
                              const std::string& err) {
        // A failed assertion leaves only this helper; the calling test goes on. Signal 0 in the
        // message below means that none was reported.
        ASSERT_TRUE(end) << "still running; stderr:\n" << err;
        EXPECT_EQ(end->code, code) << "signal " << end->signal.value_or(0) << "; stderr:\n" << err;
    }

    // NX_QUIT_TEST=mode: the self-test ends the process after 6 s, cleaning up.
    void run_quit_self_test(const std::string& mode);

    static XServer* s_x;
    TempFolder m_root;
    // Only a path: the fixture makes no folder, so a start may meet a home that does not exist
    // yet. Its initialiser reads m_root, which therefore has to be declared first.
    fs::path m_home = m_root / "home";
    TempFolder m_temp;
    WindowFacts m_window;
};

XServer* ApplicationRun::s_x = nullptr;

TEST_F(ApplicationRun, fresh_home_prints_setup_lines_in_order_and_keeps_the_data_folder_private) {
    fs::create_directories(m_home);
    auto app = start_ready(environment());
    EXPECT_EQ(m_window.width, 1200);
    EXPECT_EQ(m_window.height, 800);

    std::ostringstream expected;
    expected << "SQLite DB Path: " << (data_dir() / "vectors.db").string() << "\n"
             << "ONNX Models Path: " << (fs::path(PAIRWICK_APP).parent_path() / "models").string()
             << "\n";
    // The listening address alone: the token goes to no output. It follows the engine's sizing.
    EXPECT_TRUE(app->wait_for_stderr("listening", kStartLimit)) << app->out();
    // One snapshot serves both checks, so output arriving between them cannot make them disagree.
    const std::string out = app->out();
    EXPECT_TRUE(out.starts_with(expected.str())) << out;
    // substr throws when its start lies past the end. With 10 characters of output and 90
    // expected, min gives 10 and an empty rest, which fails the match instead. The pattern must
    // cover the whole rest, so one extra line fails as well.
    EXPECT_TRUE(std::regex_match(out.substr(std::min(out.size(), expected.str().size())),
                                 std::regex("HLS HTTP server listening on "
                                            "http://127\\.0\\.0\\.1:[0-9]+\n")))
        << out;

    EXPECT_EQ(mode_of(data_dir()), 0700u);
    ASSERT_TRUE(fs::exists(data_dir() / "vectors.db"));
    for (const auto& entry : fs::directory_iterator(data_dir())) {
        // is_regular_file follows links, and mode_of would then report the link's own mode, hence
        // the second condition. Other files SQLite keeps beside the database are held to 0600 too.
        if (entry.is_regular_file() && !entry.is_symlink()) {
            EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
        }
    }

    // Planted while the application runs, so it is the way out, not the start, that has to remove
    // the files. Status 0 also shows that SIGTERM was handled: its default action would have
    // killed the process.
    plant_temp_fixture();
    app->signal(SIGTERM);
    expect_status(app->wait_for_end(kEndLimit), 0, app->err());
    expect_temp_fixture_cleaned();
}

TEST_F(ApplicationRun, closing_the_window_ends_with_status_0) {
    auto app = start_ready(environment());
    plant_temp_fixture();
    ASSERT_TRUE(request_window_close(s_x->display(), m_window.id));
    expect_status(app->wait_for_end(kEndLimit), 0, app->err());
    expect_temp_fixture_cleaned();
}

void ApplicationRun::run_quit_self_test(const std::string& mode) {
    auto env = environment();
    env["NX_QUIT_TEST"] = mode;
    // The self-test's clock starts with the application, not with the test seeing the window:
    // the test waits for the end alone, its fixture planted before the start.
    plant_temp_fixture();
    auto app = start(env);
    expect_status(app->wait_for_end(kEndLimit), 0, app->err());
    // Status 0 alone could come from some other early exit; the marker ties the end to the mode
    // asked for.
    EXPECT_NE(app->err().find("[QUIT-TEST] " + mode), std::string::npos) << app->err();
    expect_temp_fixture_cleaned();
}

TEST_F(ApplicationRun, quit_self_test_close_ends_with_status_0) {
    run_quit_self_test("close");
}

TEST_F(ApplicationRun, quit_self_test_terminate_ends_with_status_0) {
    run_quit_self_test("terminate");
}

TEST_F(ApplicationRun, a_second_instance_exits_0_and_leaves_the_first_running) {
    auto first = start_ready(environment());
    // The same home and display as the first. start() is used because start_ready() would be
    // satisfied by the first instance's window.
    auto second = start(environment());
    expect_status(second->wait_for_end(kEndLimit), 0, second->err());
    // Here the expected result is the timeout: no termination within one second. The SIGTERM after
    // it shows that the first instance still shuts down in order.
    EXPECT_FALSE(first->wait_for_end(1s)) << "the first instance ended";
    first->signal(SIGTERM);
    expect_status(first->wait_for_end(kEndLimit), 0, first->err());
}

TEST_F(ApplicationRun, no_display_gives_status_101) {
    auto app = start(environment(false));
    expect_status(app->wait_for_end(kEndLimit), 101, app->err());
    // The start-up lines must not be out before the display is found missing.
    EXPECT_EQ(app->out(), "");
}

// A window that cannot take the instance lock goes on, but leaves the journal alone: the batch
// in it may belong to a running instance. With the lock, the next start puts the file back.
TEST_F(ApplicationRun, only_the_holder_of_the_instance_lock_replays_the_journal) {
    const fs::path source = m_root / "files/a.jpg", moved = m_root / "picked/a.jpg";
    write_file(moved, "photo");
    // This also creates the data folder that the journal is written into.
    fs::create_directories(data_dir() / ".instance.lock"); // a folder: the lock cannot be taken
    const auto quoted = [](const fs::path& path) { return "\"" + path.string() + "\""; };
    // The state of a batch cut off after its move: a pending header naming the source, then a
    // record of the move from source to target. The photo lies at the target, so replaying means
    // moving picked/a.jpg back to files/a.jpg, whose folder does not exist yet.
    write_file(data_dir() / "fs_transactions.journal",
               "{\"op\":\"move\",\"status\":\"pending\",\"targets\":[" + quoted(source) +
                   "]}\n{\"move\":[" + quoted(source) + "," + quoted(moved) + "]}\n");

    auto without_lock = start_ready(environment());
    without_lock->signal(SIGTERM);
    expect_status(without_lock->wait_for_end(kEndLimit), 0, without_lock->err());
    EXPECT_NE(without_lock->err().find("single-instance lock unavailable"), std::string::npos)
        << without_lock->err();
    // All three must be as planted, since the second start below needs both the journal and the
    // moved photo.
    EXPECT_TRUE(fs::exists(data_dir() / "fs_transactions.journal"));
    EXPECT_EQ(read_file(moved), "photo");
    EXPECT_FALSE(fs::exists(source));

    // remove throws on a folder that is not empty, so this also requires that the first run put
    // nothing inside.
    fs::remove(data_dir() / ".instance.lock");
    auto with_lock = start_ready(environment());
    with_lock->signal(SIGTERM);
    expect_status(with_lock->wait_for_end(kEndLimit), 0, with_lock->err());
    EXPECT_NE(with_lock->out().find("TxJournal: restored 1 file(s) from an interrupted move batch"),
              std::string::npos)
        << with_lock->out();
    EXPECT_FALSE(fs::exists(data_dir() / "fs_transactions.journal"));
    EXPECT_EQ(read_file(source), "photo");
}

TEST_F(ApplicationRun, a_newer_catalogue_fails_setup_with_a_crash_report_and_status_101) {
    fs::create_directories(data_dir());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data_dir() / "vectors.db").c_str(), &db), SQLITE_OK);
    // user_version is a number SQLite stores for the application's own use; here it marks a
    // catalogue newer than the application accepts.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE metadata(path TEXT); PRAGMA user_version = 4;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed before the start, so that the test holds no handle on the database the application
    // opens.
    sqlite3_close(db);

    auto app = start(environment());
    expect_status(app->wait_for_end(kStartLimit), 101, app->err());
    EXPECT_NE(app->err().find("Failed to setup app: "), std::string::npos) << app->err();

    int reports = 0;
    for (const auto& entry : fs::directory_iterator(log_dir())) {
        auto name = entry.path().filename().string();
        if (name.starts_with("crash-") && name.ends_with(".log")) {
            ++reports;
            EXPECT_NE(read_file(entry.path()).find("Failed to setup app: "), std::string::npos);
        }
    }
    // None would mean a silent failure, two that one failure was reported twice. A missing log
    // folder makes the iterator above throw, which fails the test as well.
    EXPECT_EQ(reports, 1);
}

} // namespace

namespace {

TEST(PrepareModel, a_failed_download_prints_its_error_and_gives_status_1) {
    TempFolder home;
    // A folder cannot be made below a regular file, so the command fails without depending on the
    // network. The environment has no DISPLAY either: this command has to work without one.
    write_file(home / "blocker", "a file where the models folder would go");
    AppProcess app(PAIRWICK_APP, {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}},
                   {"prepare-model", (home / "blocker/models").string(), "ignored"});
    auto end = app.wait_for_end(kEndLimit);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->code, 1);
    EXPECT_TRUE(app.err().starts_with("prepare-model: ")) << app.err();
    EXPECT_EQ(app.out(), "");
    // No window application ran: no data or log folder was made.
    EXPECT_FALSE(fs::exists(home / ".local"));
}

} // namespace
