// Start-up and IPC round trips of the window application, measured in its real window.
//
// The bench runs itself twice: the outer run starts an Xvfb (when there is no DISPLAY), a fresh
// HOME and TMPDIR, and then the inner run with the monotonic time just before its exec. The
// inner run is the application itself (same builder, setup, command router and embedded page); a
// measuring thread waits for the page's first paint and the first answered invoke, times 1,000
// calls of a synchronous command (get_hls_base_url) and of a task command (frontend_log) from the
// page, and then sends 5,000 "scan-progress" events in 10 s, reading each second how many the
// page has not yet received.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "app/exit_paths.h"
#include "app/program_entry.h"
#include "tessil/json.h"
#include "video/sidecar.h"

using namespace pairwick;
using tessil::Json;

namespace {

constexpr int kCalls = 1000;

int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The page's header is in the document and two frames have been drawn since.
constexpr const char* kFirstPaint = R"JS(
if (!document.querySelector('.app-header')) return false;
await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
return true;
)JS";

constexpr const char* kFloodListener = R"JS(
window.__flood = 0;
await window.__PAIRWICK__.listen('scan-progress', () => { window.__flood += 1; });
return true;
)JS";

constexpr int kFloodEvents = 5000;
constexpr auto kFloodSpan = std::chrono::seconds(10);

constexpr const char* kFirstInvoke = R"JS(
if (!window.__PAIRWICK__) return false;
await window.__PAIRWICK__.invoke('get_hls_base_url');
return true;
)JS";

constexpr const char* kRoundTrips = R"JS(
const b = window.__PAIRWICK__;
const times = [];
const first = performance.now();
for (let i = 0; i < calls; ++i) {
  const start = performance.now();
  await b.invoke(name, args);
  times.push(performance.now() - start);
}
return { times, total: performance.now() - first };
)JS";

// WebKit coarsens performance.now() to whole milliseconds, so single calls read as 0 or 1 ms;
// the mean over the whole loop gives the finer figure.
void print_figures(const char* what, std::vector<double> ms, double total) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * (ms.size() - 1)))]; };
    std::printf("%s round trip over %zu calls: median %.3f ms, p99 %.3f ms, mean %.3f ms "
                "(page clock resolution 1 ms)\n",
                what, ms.size(), at(0.5), at(0.99), total / double(ms.size()));
}

// Polls `script` in the main window until it answers true.
WindowHandle wait_for_page(AppHandle& app, std::optional<WindowHandle>& window,
                           const char* script) {
    for (;;) {
        if (!window)
            window = app.window("main");
        if (window) {
            auto ready = window->evaluate(script);
            if (!ready.is_error() && ready.value() == true)
                return *window;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Events at an even pace; the backlog is what was sent and not yet counted by the page.
void flood_progress(AppHandle& app, WindowHandle& window) {
    if (window.evaluate(kFloodListener).is_error()) {
        std::printf("scan-progress flood: the page did not listen\n");
        return;
    }
    auto received = [&] {
        auto count = window.evaluate("return window.__flood;");
        return count.is_error() ? -1 : count.value().get<int>();
    };
    auto start = std::chrono::steady_clock::now();
    auto pace = std::chrono::duration_cast<std::chrono::microseconds>(kFloodSpan) / kFloodEvents;
    auto next_report = start + std::chrono::seconds(1);
    int failed = 0;
    for (int i = 1; i <= kFloodEvents; ++i) {
        std::this_thread::sleep_until(start + pace * i);
        Json payload{{"current", i},
                     {"total", kFloodEvents},
                     {"messageKind", "processing"},
                     {"path", fmt::format("/bench/photos/IMG_{:05}.jpg", i)}};
        if (app.emit("scan-progress", payload).is_error())
            ++failed;
        if (std::chrono::steady_clock::now() >= next_report) {
            std::printf(
                "scan-progress after %2lld s: sent %d, backlog %d\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::seconds>(next_report - start).count()),
                i, i - received());
            next_report += std::chrono::seconds(1);
        }
    }
    auto sent = std::chrono::steady_clock::now();
    while (received() < kFloodEvents - failed &&
           std::chrono::steady_clock::now() - sent < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::printf(
        "scan-progress: %d events in %.2f s, all received %.1f ms after the last was sent "
        "(%d failed to send)\n",
        kFloodEvents, std::chrono::duration<double>(sent - start).count(),
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count(),
        failed);
}

void measure(AppHandle app, int64_t exec_ns) {
    std::optional<WindowHandle> found;
    WindowHandle window = wait_for_page(app, found, kFirstPaint);
    std::printf("exec to first paint of the page: %.1f ms\n", (monotonic_ns() - exec_ns) / 1e6);
    window = wait_for_page(app, found, kFirstInvoke);
    std::printf("exec to first answered invoke: %.1f ms\n", (monotonic_ns() - exec_ns) / 1e6);

    for (auto [label, name, args] :
         {std::tuple{"sync command (get_hls_base_url)", "get_hls_base_url", Json::object()},
          std::tuple{"task command (frontend_log)", "frontend_log", Json{{"message", "bench"}}}}) {
        auto times =
            window.evaluate(kRoundTrips, Json{{"calls", kCalls}, {"name", name}, {"args", args}});
        if (times.is_error()) {
            std::printf("%s: %s\n", label, times.error().text().c_str());
            continue;
        }
        print_figures(label, times.value()["times"].get<std::vector<double>>(),
                      times.value()["total"].get<double>());
    }
    flood_progress(app, window);
    std::fflush(stdout);
    exit_process(0);
}

int run_inner(int64_t exec_ns) {
    prepare_process();
    AppBuilder builder = make_app_builder(false);
    // The bench's own instance never competes with a running application.
    builder.single_instance(false);
    auto app = builder.build(build_app_context());
    if (app.is_error()) {
        std::fprintf(stderr, "bench: %s\n", app.error().text().c_str());
        return 1;
    }
    std::thread(measure, app.value().handle(), exec_ns).detach();
    app.value().run(on_run_event);
}

std::string make_temp_dir(const char* label) {
    std::string pattern = fmt::format("/tmp/pairwick-bench-{}-XXXXXX", label);
    if (!mkdtemp(pattern.data()))
        std::exit(1);
    return pattern;
}

int run_outer(const char* self) {
    std::unique_ptr<SidecarChild> xvfb;
    std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    if (display.empty()) {
        SidecarOptions options{
            {"-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"}};
        options.stderr_mode = StderrMode::Null;
        auto started = spawn_program("/usr/bin/Xvfb", options);
        if (started.is_error()) {
            std::fprintf(stderr, "bench: Xvfb: %s\n", started.error().text().c_str());
            return 1;
        }
        xvfb = started.release_value();
        std::string number;
        while (number.find('\n') == std::string::npos) {
            auto event = xvfb->next_event();
            if (event.is_error() || !std::holds_alternative<SidecarStdout>(event.value()))
                return 1;
            auto& bytes = std::get<SidecarStdout>(event.value()).bytes;
            number.append(bytes.begin(), bytes.end());
        }
        display = ":" + number.substr(0, number.find('\n'));
    }
    auto home = make_temp_dir("home");
    auto temp = make_temp_dir("tmp");

    SidecarOptions options;
    options.args = {"-i",
                    "HOME=" + home,
                    "TMPDIR=" + temp,
                    "DISPLAY=" + display,
                    "PATH=/usr/bin:/bin",
                    "WEBKIT_DISABLE_COMPOSITING_MODE=1"};
    if (std::system("bwrap --ro-bind / / true >/dev/null 2>&1") != 0)
        options.args.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
    options.args.push_back(self);
    options.args.push_back("--inner");
    options.args.push_back(std::to_string(monotonic_ns()));
    options.stderr_mode = StderrMode::Null;
    auto inner = spawn_program("/usr/bin/env", options);
    if (inner.is_error()) {
        std::fprintf(stderr, "bench: %s\n", inner.error().text().c_str());
        return 1;
    }
    int code = 1;
    for (;;) {
        auto event = inner.value()->next_event();
        if (event.is_error())
            break;
        if (auto* out = std::get_if<SidecarStdout>(&event.value()))
            std::fwrite(out->bytes.data(), 1, out->bytes.size(), stdout);
        else if (auto* end = std::get_if<SidecarTerminated>(&event.value())) {
            code = end->code.value_or(1);
            break;
        }
    }
    std::filesystem::remove_all(home);
    std::filesystem::remove_all(temp);
    return code;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--inner")
        return run_inner(std::stoll(argv[2]));
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return 1;
    self[length] = '\0';
    return run_outer(self);
}
