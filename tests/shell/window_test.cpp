// The real window under Xvfb: the test application (test_app/main.cc) on the shell.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

#include "http_get.h"
#include "support/temp_folder.h"
#include "tessil/fd.h"
#include "tessil/json.h"
#include "video/sidecar.h"

#include <fmt/format.h>

namespace fs = std::filesystem;
using namespace pairwick;
using Json = nlohmann::json; // the page does not keep key order

namespace {

// Longer than the 60 s the application allows a single event, so one event that never comes shows
// up in its report before the application is killed.
constexpr auto kAppTimeout = std::chrono::seconds(90);

// A 1x1 PNG.
const unsigned char kPixelPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
    0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
    0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99,
    0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// `end` keeps its default value when the event stream fails before the child's termination is
// seen.
struct RunResult {
    std::string out;
    std::string err;
    SidecarTerminated end;
};

// Collects a child's output until it ends; kills it when it runs past the timeout.
RunResult wait_for(SidecarChild& child, std::chrono::seconds timeout = kAppTimeout) {
    std::promise<void> done;
    auto finished = done.get_future();
    // The loop below has no limit of its own. Killing the child is what makes a hung one deliver
    // its termination event and so ends the loop.
    std::thread watchdog([&] {
        if (finished.wait_for(timeout) != std::future_status::ready)
            (void)child.kill();
    });
    RunResult result;
    for (;;) {
        auto event = child.next_event();
        if (event.is_error())
            break;
        if (auto* out = std::get_if<SidecarStdout>(&event.value()))
            result.out.append(out->bytes.begin(), out->bytes.end());
        else if (auto* err = std::get_if<SidecarStderr>(&event.value()))
            result.err.append(err->bytes.begin(), err->bytes.end());
        else {
            result.end = std::get<SidecarTerminated>(event.value());
            break;
        }
    }
    // Must come before join(): it wakes the watchdog at once, where it would otherwise sleep out
    // the whole timeout and then kill the child.
    done.set_value();
    watchdog.join();
    return result;
}

// Reads a running child's output until stdout holds `wanted`; false when it ended first. A child
// that takes longer than `timeout` is killed.
bool read_until(SidecarChild& child, const std::string& wanted, std::string& out, std::string& err,
                std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::promise<void> done;
    auto finished = done.get_future();
    std::thread watchdog([&] {
        if (finished.wait_for(timeout) != std::future_status::ready)
            (void)child.kill();
    });
    bool found = true;
    // Searches all of `out`, not just the newest chunk, so a marker split over two chunks is
    // found. Text kept from an earlier call counts as well, and then no event is read.
    while (out.find(wanted) == std::string::npos) {
        auto event = child.next_event();
        if (event.is_error()) {
            found = false;
            break;
        }
        if (auto* chunk = std::get_if<SidecarStdout>(&event.value())) {
            out.append(chunk->bytes.begin(), chunk->bytes.end());
        } else if (auto* chunk = std::get_if<SidecarStderr>(&event.value())) {
            err.append(chunk->bytes.begin(), chunk->bytes.end());
        } else {
            // Neither stdout nor stderr, so the child has ended and no further output can complete
            // the marker.
            found = false;
            break;
        }
    }
    done.set_value();
    watchdog.join();
    return found;
}

// Returns the rest of the line behind the first occurrence of `prefix`: from "READY\nREPORT
// {}\nEXIT\n" the prefix "REPORT " gives "{}". Without the prefix the result is empty; without a
// newline it runs to the end of the text.
std::string line_after(const std::string& text, const std::string& prefix) {
    auto at = text.find(prefix);
    if (at == std::string::npos)
        return {};
    auto end = text.find('\n', at);
    return text.substr(at + prefix.size(),
                       end == std::string::npos ? std::string::npos : end - at - prefix.size());
}

// One Xvfb serves the whole suite, while each test gets a folder tree of its own. SetUp() points
// the environment of the test process at both, and the applications started afterwards inherit it,
// so the variables have to be set before start_app().
class WindowShell : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // -noreset: a server that resets when its last client leaves drops the next one.
        SidecarOptions options{
            {"-displayfd", "1", "-noreset", "-screen", "0", "1280x900x24", "-nolisten", "tcp"}};
        options.stderr_mode = StderrMode::Null;
        auto xvfb = spawn_program("/usr/bin/Xvfb", options);
        ASSERT_FALSE(xvfb.is_error()) << xvfb.error().text();
        // Kept as a raw pointer because it must outlive the single tests; TearDownTestSuite()
        // deletes it.
        s_xvfb = xvfb.release_value().release();
        std::string display;
        // With -displayfd the server picks a free display itself and writes its number and a
        // newline once it is ready. The number may come in pieces, so reading goes on up to the
        // newline: "99\n" becomes ":99".
        while (display.find('\n') == std::string::npos) {
            auto event = s_xvfb->next_event();
            ASSERT_FALSE(event.is_error());
            auto* out = std::get_if<SidecarStdout>(&event.value());
            ASSERT_NE(out, nullptr) << "Xvfb did not start";
            display.append(out->bytes.begin(), out->bytes.end());
        }
        s_display = ":" + display.substr(0, display.find('\n'));
    }
    static void TearDownTestSuite() {
        delete s_xvfb;
        s_xvfb = nullptr;
    }

    void SetUp() override {
        for (auto folder : {"home", "data", "cache", "state", "tmp", "outside"})
            fs::create_directories(m_root / folder);
        // The last part must equal the identifier the test application sets in its context. The
        // folder itself is not created here: one test checks the mode the application gives it.
        m_data_dir = m_root / "data" / "com.noxaria.desktop";
        setenv("DISPLAY", s_display.c_str(), 1);
        // GTK could otherwise open the window in a running Wayland session and not on Xvfb.
        unsetenv("WAYLAND_DISPLAY");
        setenv("HOME", (m_root / "home").c_str(), 1);
        setenv("XDG_DATA_HOME", (m_root / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (m_root / "cache").c_str(), 1);
        setenv("XDG_STATE_HOME", (m_root / "state").c_str(), 1);
        setenv("TMPDIR", (m_root / "tmp").c_str(), 1);
        // Keeps GTK from connecting to the accessibility bus of the session running the tests.
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        if (geteuid() == 0)
            setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    }
    // The application's helper processes may still be writing as they end: retried, for a
    // minute at most (the limit only turns a writer that never ends into a failure).
    void TearDown() override {
        std::error_code error;
        for (int attempt = 0; attempt < 600; ++attempt) {
            // The error_code overload reports a failure without throwing, for example when a
            // process adds a file while the tree is being removed, and clears `error` on success.
            fs::remove_all(m_root, error);
            if (!error)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "cannot remove " << m_root.path() << ": " << error.message();
    }

    std::unique_ptr<SidecarChild> start_app(std::vector<std::string> args) {
        auto child = spawn_program(SHELL_TEST_APP, SidecarOptions{std::move(args)});
        // A failed expectation does not stop the test, so callers have to assert that the pointer
        // is not null before using it.
        EXPECT_FALSE(child.is_error());
        return child.is_error() ? nullptr : child.release_value();
    }

    static inline SidecarChild* s_xvfb = nullptr;
    static inline std::string s_display;
    const pairwick::testing::TempFolder m_root;
    fs::path m_data_dir;
};

} // namespace

TEST_F(WindowShell, page_ipc_policy_and_assets_behave_in_the_real_window) {
    fs::create_directories(m_data_dir);
    auto data_file = m_data_dir / "sample.bin";
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the application starts. The ten digits let a byte range be checked by eye.
    std::ofstream(data_file) << "0123456789";
    auto png = m_data_dir / "pixel.png";
    std::ofstream(png, std::ios::binary)
        .write(reinterpret_cast<const char*>(kPixelPng), sizeof kPixelPng);
    auto outside = m_root / "outside" / "secret.txt";
    std::ofstream(outside) << "secret";

    // The order of the three paths is the one run_checks() reads them in.
    auto app = start_app({"checks", data_file.string(), png.string(), outside.string()});
    ASSERT_NE(app, nullptr);
    auto result = wait_for(*app);
    ASSERT_EQ(result.end.code, 0) << result.out << result.err;
    auto text = line_after(result.out, "REPORT ");
    ASSERT_FALSE(text.empty()) << result.out << result.err;
    auto report = Json::parse(text);
    // Every failure below also prints the whole report, which often shows why a later entry is
    // wrong.
    SCOPED_TRACE(report.dump(2));

    // Window: label, title, geometry and its minimum.
    EXPECT_EQ(report["title"], "Pairwick");
    EXPECT_EQ(report["size"], Json({1200, 800}));
    // The application asked for 300x200 and the window stopped at its minimum.
    EXPECT_EQ(report["shrunk_size"], Json({640, 480}));
    EXPECT_EQ(report["no_other_window"], true);

    // The embedded page, loaded with no network: its module ran, its inline script did not.
    EXPECT_EQ(report["page_ready"], true);
    EXPECT_EQ(report["page"]["title"], "Pairwick test");
    EXPECT_EQ(report["page"]["module"], true);
    EXPECT_EQ(report["page"]["inline"], false);
    EXPECT_EQ(report["page"]["bridge"], "object");
    EXPECT_EQ(report["page"]["href"], "app://localhost/index.html");

    // Every embedded file carries its type: the style sheet is applied.
    auto& types = report["types"];
    // The page reports -1 rules when there is no style sheet, and the computed colour shows that
    // the rule was applied as well as parsed.
    EXPECT_EQ(types["rules"], 1);
    EXPECT_EQ(types["color"], "rgb(1, 2, 3)");
    EXPECT_EQ(types["types"], Json({{"index.html", "text/html; charset=utf-8"},
                                    {"style.css", "text/css; charset=utf-8"},
                                    {"test.js", "text/javascript; charset=utf-8"}}));

    // Policy: inline script and a remote image refused, a loopback asset image admitted.
    auto& policy = report["policy"];
    EXPECT_EQ(policy["dynamicInline"], false);
    EXPECT_EQ(policy["remote"], "error");
    // The natural width of the loaded pixel, so the image was decoded and not just requested.
    EXPECT_EQ(policy["asset"], 1);
    // Searched as text, so neither the order of the reports nor any additional one matters.
    std::string violations = policy["violations"].dump();
    EXPECT_NE(violations.find("script-src"), std::string::npos);
    EXPECT_NE(violations.find("img-src https://example.com/pixel.png"), std::string::npos);

    // invoke: resolves, rejects, unknown names, task answers from a worker, byte payloads.
    auto& invoke = report["invoke"];
    EXPECT_EQ(invoke["echo"]["resolved"],
              Json({{"args", {{"a", 1}, {"s", "тест"}}}, {"main", true}}));
    EXPECT_EQ(invoke["fail"]["rejected"], "boom");
    // This text comes from the shell, after handle_call() returned false for the name.
    EXPECT_EQ(invoke["unknown"]["rejected"], "Command x not found");
    EXPECT_EQ(invoke["task"]["resolved"], Json({{"main", false}}));
    EXPECT_EQ(invoke["bytes"]["resolved"], Json({1, 2, 250}));
    // A reply of written JSON text reaches the page unparsed.
    EXPECT_EQ(
        invoke["written"]["resolved"],
        Json({{"mtime", 0.00001}, {"duration", 1e15}, {"sharpness", 1.5e-6}, {"infinite", true}}));

    // An event emitted on a worker thread reaches listen, payload intact.
    auto& event = report["event"];
    // `main` is false because the command both emits and answers from its own thread.
    EXPECT_EQ(event["emitted"], Json({{"ok", true}, {"main", false}}));
    EXPECT_EQ(event["event"]["event"], "tick");
    EXPECT_EQ(event["event"]["payload"], Json({{"n", 5}, {"text", "</script>\"'${x}"}}));
    EXPECT_EQ(report["bad_emit_refused"], true);

    // Calls without the key, with a forged one, or from a subframe are refused.
    auto& keyless = report["keyless"];
    EXPECT_EQ(keyless["direct"], "rejected IPC call refused");
    EXPECT_EQ(keyless["forged"], "rejected IPC call refused");
    EXPECT_EQ(keyless["frameBridge"], false);
    EXPECT_NE(keyless["frame"].get<std::string>().substr(0, 8), "resolved");

    // Navigation away and new windows are refused.
    auto& navigation = report["navigation"];
    EXPECT_EQ(navigation["opened"], true);
    EXPECT_EQ(navigation["href"], "app://localhost/index.html");
    EXPECT_EQ(navigation["still"], true);
    EXPECT_EQ(report["uri_after_navigation"], "app://localhost/index.html");

    // Asset endpoint: a range of a data-folder file, and refusal outside the scope.
    auto& asset = report["asset"];
    EXPECT_EQ(asset["status"], 206);
    EXPECT_EQ(asset["range"], "bytes 2-5/10");
    EXPECT_EQ(asset["body"], "2345");
    EXPECT_EQ(asset["outside"], 403);

    // The "stream" scheme: answered later from a worker thread, with the request's Range.
    EXPECT_EQ(report["stream"]["status"], 200);
    EXPECT_EQ(report["stream"]["body"], "GET stream://localhost/clip?x=1 bytes=0-1 worker");

    // The two lines must follow each other directly, which fixes their order; 0 is the reason for
    // a quit the application requested itself.
    EXPECT_NE(result.out.find("EXIT_REQUESTED 0\nEXIT\n"), std::string::npos);
}

TEST_F(WindowShell, second_start_raises_the_first_which_ends_on_sigterm) {
    auto first = start_app({"idle"});
    ASSERT_NE(first, nullptr);
    std::string out, err;
    // Waits for the page and not just for "READY": the RAISED note further down is sent by the
    // page, which has to be running before the second start.
    ASSERT_TRUE(read_until(*first, "NOTE PAGE_READY\n", out, err)) << out << err;
    struct stat info {};
    ASSERT_EQ(::stat(m_data_dir.c_str(), &info), 0);
    // SetUp() made only the parent, so the application created this folder, and it must be open to
    // its owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    auto second = start_app({"idle"});
    ASSERT_NE(second, nullptr);
    auto second_result = wait_for(*second);
    EXPECT_EQ(second_result.end.code, 0);
    // The text is also part of "PAGE_READY", so its absence shows that neither the setup nor the
    // page of a second window got that far.
    EXPECT_EQ(second_result.out.find("READY"), std::string::npos);

    // The first instance heard the second start; the page got the event and called back.
    ASSERT_TRUE(read_until(*first, "NOTE RAISED\n", out, err)) << out << err;
    // Sent only after RAISED was read, so the first instance is known to have dealt with the
    // second start before it ends. `out` keeps the earlier text, and the wait below collects what
    // follows.
    ASSERT_FALSE(first->kill(SIGTERM).is_error());
    auto first_result = wait_for(*first);
    EXPECT_EQ(first_result.end.code, 0);
    EXPECT_NE(first_result.out.find("EXIT_REQUESTED 1\nEXIT\n"), std::string::npos)
        << first_result.out;
}

TEST_F(WindowShell, a_failed_setup_ends_with_its_message_and_status_101) {
    auto app = start_app({"fail-setup"});
    ASSERT_NE(app, nullptr);
    // The application ends by itself here, so no signal is sent; the watchdog in wait_for() covers
    // a run that does not end.
    auto result = wait_for(*app);
    EXPECT_EQ(result.end.code, 101);
    EXPECT_NE(result.err.find("Failed to setup app: catalogue is broken\n"), std::string::npos)
        << result.err;
}

TEST_F(WindowShell, no_display_gives_status_101) {
    // Removed for this test alone, as SetUp() sets it again before the next one.
    unsetenv("DISPLAY");
    auto app = start_app({"idle"});
    ASSERT_NE(app, nullptr);
    auto result = wait_for(*app);
    EXPECT_EQ(result.end.code, 101);
    EXPECT_NE(result.err.find("cannot open the display"), std::string::npos) << result.err;
}

TEST_F(WindowShell, a_folder_picker_called_from_a_worker_returns_the_chosen_folder) {
    // A space and non-ASCII letters in the name show that the path passes unharmed through the
    // argument, the dialog and the JSON line.
    auto folder = m_root / "outside" / "Фото 2024";
    fs::create_directories(folder);
    auto app = start_app({"picker", folder.string()});
    ASSERT_NE(app, nullptr);
    auto result = wait_for(*app);
    // A status of 0 also covers the picker call made on the main thread during setup: had it not
    // been refused, setup would have returned an error.
    EXPECT_EQ(result.end.code, 0) << result.err;
    auto text = line_after(result.out, "PICKED ");
    ASSERT_FALSE(text.empty()) << result.out << result.err;
    EXPECT_EQ(Json::parse(text), Json({{"folder", folder.string()}}));
}

TEST_F(WindowShell, closing_the_window_ends_the_run_with_status_0) {
    auto app = start_app({"close"});
    ASSERT_NE(app, nullptr);
    auto result = wait_for(*app);
    EXPECT_EQ(result.end.code, 0) << result.err;
    // The close request comes first, then the exit with reason 2, so the window's closing is seen
    // to lead to the end of the run.
    EXPECT_NE(result.out.find("CLOSE main\nEXIT_REQUESTED 2\nEXIT\n"), std::string::npos)
        << result.out;
}

namespace {

// The zeroed address leaves the port at 0, which makes the kernel choose one, and getsockname()
// reads the choice back in network byte order. The socket closes on return, leaving the port for
// the driver to bind.
uint16_t free_port() {
    tessil::OwnedFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

} // namespace

// `--automation` opens the window to any WebKitWebDriver: only a build that runs the window
// tests honours it, a build without them starts a window its user alone drives.
TEST_F(WindowShell, automation_is_honoured_only_by_builds_for_tests) {
    struct Case {
        std::vector<std::string> args;
        bool driven;
    };
    // The same check runs with and without the flag. With it, the expected answer depends on how
    // the build set PAIRWICK_AUTOMATION; without it, the window must not be driven in any build.
    for (const auto& [args, driven] :
         {Case{{"--automation", "idle"}, PAIRWICK_AUTOMATION != 0}, Case{{"idle"}, false}}) {
        SCOPED_TRACE(args.front());
        auto app = start_app(args);
        ASSERT_NE(app, nullptr);
        std::string out, err;
        ASSERT_TRUE(read_until(*app, "NOTE PAGE_READY\n", out, err)) << out << err;
        // fmt prints the bool as "true" or "false", the wording the page uses. The page has to
        // send this note ahead of PAGE_READY, as reading stops there.
        EXPECT_NE(out.find(fmt::format("NOTE WEBDRIVER {}\n", driven)), std::string::npos) << out;
        ASSERT_FALSE(app->kill(SIGTERM).is_error());
        // The first application has to be gone before the next round: while it ran, the new one
        // would count as a second start and end without showing its page.
        auto result = wait_for(*app);
        EXPECT_EQ(result.end.code, 0);
    }
}

TEST_F(WindowShell, webdriver_drives_the_real_window_in_automation_mode) {
    if (PAIRWICK_AUTOMATION == 0)
        GTEST_SKIP() << "this build ignores --automation (PAIRWICK_AUTOMATION is off)";
    auto port = free_port();
    SidecarOptions options{{fmt::format("--port={}", port)}};
    // No one reads this child's events, so its output is not piped.
    options.pipe_stdout = false;
    options.stderr_mode = StderrMode::Null;
    auto driver = spawn_program("/usr/bin/WebKitWebDriver", options).release_value();
    std::string base = fmt::format("http://127.0.0.1:{}", port);
    // Polled for a minute at most: the limit only turns a driver that never comes up into a
    // failure.
    for (int attempt = 0; attempt < 600 && http_request(base + "/status").status != 200; ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // The driver starts the application itself, from this path and with these arguments, so
    // start_app() is not used; the environment reaches it through the driver.
    Json capabilities = {
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions",
             {{"binary", SHELL_TEST_APP}, {"args", {"--automation", "idle"}}}}}}}}};
    auto created = http_request(base + "/session", {}, false, "POST", capabilities.dump());
    ASSERT_EQ(created.status, 200) << created.body;
    std::string session = Json::parse(created.body)["value"]["sessionId"];
    auto url = [&](const std::string& tail) { return base + "/session/" + session + tail; };
    // Ending the session closes the window, which ends the application, also when a check fails.
    struct SessionEnd {
        // Declared after `driver` and `url`, so it is destroyed before them and its request still
        // finds a running driver. An empty function makes the destructor do nothing.
        std::function<void()> end;
        ~SessionEnd() {
            if (end)
                end();
        }
    } session_end{[&] { (void)http_request(url(""), {}, false, "DELETE"); }};

    // The page finishes loading in its own time.
    Json title;
    // About a minute at most. `title` keeps the last value read, which the expectation below
    // prints if the page never got there.
    for (int attempt = 0; attempt < 600; ++attempt) {
        title = Json::parse(http_request(url("/title")).body)["value"];
        if (title == "Pairwick test")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(title, "Pairwick test");
    auto found = http_request(url("/element"), {}, false, "POST",
                              Json{{"using", "css selector"}, {"value", "#heading"}}.dump());
    ASSERT_EQ(found.status, 200) << found.body;
    // WebDriver returns an element as an object with a single entry, whose key is a fixed
    // identifier and whose value is the element's id; taking the first value avoids spelling out
    // the key.
    std::string element = Json::parse(found.body)["value"].begin().value();
    EXPECT_EQ(Json::parse(http_request(url("/element/" + element + "/text")).body)["value"],
              "shell test page");
    // The driver waits for the promise a script returns, so the reply that crossed the bridge
    // comes back as the result: { z: 2 } is echoed under `args`, and v.args.z is 2.
    auto invoked = http_request(
        url("/execute/sync"), {}, false, "POST",
        Json{{"script",
              "return window.__PAIRWICK__.invoke('echo', { z: 2 }).then((v) => v.args.z);"},
             {"args", Json::array()}}
            .dump());
    EXPECT_EQ(Json::parse(invoked.body)["value"], 2) << invoked.body;
    // Cleared first so that the session is not ended a second time when session_end is destroyed;
    // the request is made here to check its status.
    session_end.end = nullptr;
    auto deleted = http_request(url(""), {}, false, "DELETE");
    EXPECT_EQ(deleted.status, 200) << deleted.body;
}
