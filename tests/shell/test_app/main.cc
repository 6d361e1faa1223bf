// A small application on the window shell for the window tests. Modes:
//   checks <data file> <png file> <outside file>: drives its own page through the shell, prints
//       one "REPORT {json}" line and quits.
//   idle: stays up until a quit; prints "READY" once set up and "NOTE <text>" for the note command.
//   close: asks to close its main window shortly after start.
//   fail-setup: its setup step fails.
//   picker <folder>: picks a folder from a worker thread; a main-thread hook answers the dialog
//       with <folder> as the user would, and "PICKED {json}" is printed.
// `--automation` anywhere makes the window drivable by WebKitWebDriver.

#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ipc/reply_value.h"
#include "shell/application.h"
#include "tessil/json.h"

namespace pairwick {
AssetTable test_page_assets();
}

using namespace pairwick;
using tessil::Json;

namespace {

// The literals join into one string, so each piece that ends between two sources needs its
// trailing space. script-src has no 'unsafe-inline', which refuses inline scripts, and img-src
// names the asset and loopback hosts but no other remote host; kPolicyCheck tries both.
constexpr const char* kPolicy =
    "default-src 'self'; img-src 'self' blob: data: asset: https://asset.localhost "
    "http://asset.localhost "
    "asset://* http://127.0.0.1:* http://localhost:*; media-src 'self' blob: asset: "
    "https://asset.localhost "
    "http://asset.localhost asset://* stream: stream://localhost http://stream.localhost "
    "https://stream.localhost http://127.0.0.1:* http://localhost:*; video-src 'self' blob: asset: "
    "https://asset.localhost http://asset.localhost asset://* stream: stream://localhost "
    "http://stream.localhost https://stream.localhost http://127.0.0.1:* http://localhost:*; "
    "child-src "
    "'self' asset: https://asset.localhost http://asset.localhost asset://*; frame-src 'self' "
    "asset: "
    "https://asset.localhost http://asset.localhost asset://*; style-src 'self' 'unsafe-inline'; "
    "script-src 'self';";

// Generous: the limit only turns an event that never arrives into a failure.
constexpr auto kEventLimit = std::chrono::seconds(60);

void print_line(const std::string& line) {
    // The line and its newline go out in one write() past stdio's buffer, so the test can read it
    // at once and no flush is needed before the process ends.
    std::string text = line + "\n";
    (void)!::write(1, text.data(), text.size());
}

// The page says over the bridge that its module ran: from then on calls meet the page itself,
// not the blank one it replaces.
std::promise<void> g_page_ready;
std::shared_future<void> g_page_ready_seen = g_page_ready.get_future().share();
// A promise takes one value and throws on a second set_value(), so a page that sends PAGE_READY
// again must be stopped here.
std::once_flag g_page_ready_once;

bool wait_for_page_ready() {
    // Blocks for up to kEventLimit, so it belongs on a worker thread: the note that fulfils the
    // promise is handled on the main thread, which has to stay free. The shared future allows
    // several waits.
    return g_page_ready_seen.wait_for(kEventLimit) == std::future_status::ready;
}

// Commands of the test page: synchronous ones answer on the main thread, task ones from a thread.
bool handle_call(const AppHandle& app, CommandCall&& call) {
    // Null when the payload is not JSON. Each command settles what that means for itself: echo
    // answers null args, emit_from_worker starts from an empty object, note prints an empty text.
    auto* args = std::get_if<Json>(&call.payload);
    if (call.command == "echo") {
        call.reply->resolve(Json{{"args", args ? *args : Json()}, {"main", app.is_main_thread()}});
        return true;
    }
    if (call.command == "fail") {
        call.reply->reject("boom");
        return true;
    }
    if (call.command == "bytes") {
        auto* bytes = std::get_if<std::vector<uint8_t>>(&call.payload);
        // The bytes go back as a JSON array of numbers, so 1, 2, 250 returns as [1,2,250] and the
        // test can compare it value by value.
        call.reply->resolve(bytes ? Json(*bytes) : Json("not bytes"));
        return true;
    }
    if (call.command == "task") {
        // The thread takes copies of the handle and the reply, as `call` is gone once this
        // function returns. The pause makes the answer arrive after the handler has already
        // returned true.
        std::thread([app, reply = call.reply] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            reply->resolve(Json{{"main", app.is_main_thread()}});
        }).detach();
        return true;
    }
    if (call.command == "emit_from_worker") {
        Json payload = args ? *args : Json::object();
        std::thread([app, reply = call.reply, payload]() mutable {
            // A closing script tag, both kinds of quote and a template placeholder: text that
            // would end or alter a script if the payload were pasted into one unescaped. The test
            // expects it back unchanged.
            payload["text"] = "</script>\"'${x}";
            // `app` was captured through a const reference and stays const even in a mutable
            // lambda, so emit() is called on a copy.
            AppHandle sink = app;
            auto emitted = sink.emit("tick", payload);
            reply->resolve(Json{{"ok", !emitted.is_error()}, {"main", app.is_main_thread()}});
        }).detach();
        return true;
    }
    if (call.command == "written") {
        // Written JSON text goes to the page as it stands: 1e400, which the JSON library
        // refuses to read, arrives as the page's own Infinity.
        call.reply->resolve(ReplyValue::written(
            R"({"mtime":0.00001,"duration":1000000000000000.0,"sharpness":1.5e-6,"big":1e400})"));
        return true;
    }
    if (call.command == "note") {
        // Printed for the test to read: the page reports its progress through this command, and
        // the test waits for lines such as "NOTE PAGE_READY". The promise is fulfilled before the
        // line is printed, so whoever reads the line can count on it.
        const std::string text = args ? args->value("text", "") : "";
        if (text == "PAGE_READY")
            std::call_once(g_page_ready_once, [] { g_page_ready.set_value(); });
        print_line("NOTE " + text);
        call.reply->resolve(nullptr);
        return true;
    }
    // False means the command is not known here. The shell then rejects the call itself, which the
    // page's "unknown" check sees as "Command x not found".
    return false;
}

void respond_stream(const AppHandle& app, SchemeRequest request,
                    std::shared_ptr<SchemeResponder> responder) {
    std::thread([app, request = std::move(request), responder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The body repeats what the handler received, so the page can check it from the answer:
        // method, URI, the Range header or "-", and the kind of thread. A GET with bytes=0-1 ends
        // in "bytes=0-1 worker".
        std::string body = request.method + " " + request.uri + " " +
                           request.header("Range").value_or("-") +
                           (app.is_main_thread() ? " main" : " worker");
        SchemeResponse response;
        response.status = 200;
        // The page has another origin than the stream scheme, so without the allow-origin header
        // its fetch() could not read the answer.
        response.headers = {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", "*"}};
        response.body.assign(body.begin(), body.end());
        responder->respond(std::move(response));
    }).detach();
}

Json evaluate(const WindowHandle& window, const std::string& body, Json args = Json::object()) {
    // Hands the scripts their `limit` in milliseconds, 60 s becoming 60000, so the waits in the
    // page and those in this program share one bound. A failed evaluation turns into an "error"
    // entry, which lets the rest of the report still be gathered.
    args["limit"] = std::chrono::milliseconds(kEventLimit).count();
    auto result = window.evaluate(body, std::move(args));
    if (result.is_error())
        return Json{{"error", result.error().text()}};
    return result.release_value();
}

// The style sheet and the frame are in once the page's load event has fired.
constexpr const char* kWaitForPage = R"JS(
if (document.readyState !== 'complete')
  await Promise.race([new Promise((r) => window.addEventListener('load', r, { once: true })),
                      new Promise((r) => setTimeout(r, limit))]);
return document.readyState === 'complete' && window.moduleRan === true;
)JS";

// The comparisons with true turn a flag that was never set into false, so the report always
// carries a plain boolean.
constexpr const char* kPageCheck = R"JS(
return { title: document.title, module: window.moduleRan === true, inline: window.inlineRan === true,
         bridge: typeof window.__PAIRWICK__, href: location.href };
)JS";

// What the engine made of the embedded files: the style sheet applied, and each file's type.
constexpr const char* kTypeCheck = R"JS(
const sheet = document.styleSheets[0];
const types = {};
for (const name of ['index.html', 'style.css', 'test.js'])
  types[name] = (await fetch('/' + name)).headers.get('Content-Type');
return { rules: sheet ? sheet.cssRules.length : -1,
         color: getComputedStyle(document.getElementById('heading')).color, types };
)JS";

// Clears the violations noted during loading, so the list holds only what this script provokes,
// and listens before provoking anything, so no report is missed. A loaded image gives its natural
// width, 1 for the test's pixel, and a refused one gives 'error'.
constexpr const char* kPolicyCheck = R"JS(
window.violations.length = 0;
// The reports of both refusals arrive as events of their own, after the page's collector has
// taken each; a minute at most.
const wanted = ['script-src', 'img-src'];
const reported = () => wanted.every((d) => window.violations.some((v) => v.startsWith(d)));
const reports = new Promise((resolve) => {
  const seen = () => {
    if (!reported()) return;
    document.removeEventListener('securitypolicyviolation', seen);
    resolve();
  };
  document.addEventListener('securitypolicyviolation', seen);
  setTimeout(resolve, limit);
});
const script = document.createElement('script');
script.textContent = 'window.dynamicInline = true;';
document.body.append(script);
const load = (src) => new Promise((resolve) => {
  const img = new Image();
  img.onload = () => resolve(img.naturalWidth);
  img.onerror = () => resolve('error');
  img.src = src;
});
const remote = await load('https://example.com/pixel.png');
const asset = await load(window.__PAIRWICK__.convertFileSrc(png));
await reports;
return { dynamicInline: window.dynamicInline === true, remote, asset, violations: window.violations };
)JS";

// settle() turns a rejection into a value, so a call that is meant to fail does not abort the
// whole script. Infinity is tested inside the page because JSON has no way to carry it back.
constexpr const char* kInvokeCheck = R"JS(
const b = window.__PAIRWICK__;
const settle = (p) => p.then((v) => ({ resolved: v }), (e) => ({ rejected: e }));
return {
  echo: await settle(b.invoke('echo', { a: 1, s: 'тест' })),
  fail: await settle(b.invoke('fail', {})),
  unknown: await settle(b.invoke('x', {})),
  task: await settle(b.invoke('task')),
  bytes: await settle(b.invoke('bytes', new Uint8Array([1, 2, 250]))),
  written: await settle(b.invoke('written').then((v) => ({
    mtime: v.mtime, duration: v.duration, sharpness: v.sharpness, infinite: v.big === Infinity }))),
};
)JS";

// Listens before invoking, since the event may reach the page ahead of the command's reply. An
// event that never comes is reported as 'timeout' once the limit is over.
constexpr const char* kEventCheck = R"JS(
const b = window.__PAIRWICK__;
const got = new Promise((resolve) => b.listen('tick', (event) => resolve(event)));
const emitted = await b.invoke('emit_from_worker', { n: 5 });
const event = await Promise.race([got, new Promise((r) => setTimeout(() => r('timeout'), limit))]);
return { emitted, event };
)JS";

// Posts to the native message handler directly, going round the bridge: once with no key and once
// with a made-up one. It then collects the result of the subframe's own attempt. A rejection may
// be an Error or a plain value, and settle() makes text of either.
constexpr const char* kKeylessCheck = R"JS(
const channel = window.webkit.messageHandlers.ipc;
const settle = (p) => p.then((v) => 'resolved', (e) => `rejected ${(e && e.message) || e}`);
const direct = await settle(channel.postMessage({ cmd: 'echo', args: {} }));
const forged = await settle(channel.postMessage({ key: '0'.repeat(64), cmd: 'echo', args: {} }));
// The frame's module ran before its load event, which the page's own load waited for.
const frame = document.getElementById('frame');
if (!(frame.contentWindow && frame.contentWindow.result))
  await Promise.race([new Promise((r) => frame.addEventListener('load', r, { once: true })),
                      new Promise((r) => setTimeout(r, limit))]);
const frameResult = frame.contentWindow.result ? await frame.contentWindow.result : 'frame never ran';
return { direct, forged, frame: frameResult, frameBridge: frame.contentWindow.hasBridge };
)JS";

// Each pause gives a navigation that was let through time to replace the page before the address
// is read. window.moduleRan survives only while the document stays the same, so `still` shows that
// the page was not reloaded.
constexpr const char* kNavigationCheck = R"JS(
const opened = window.open('https://example.com/popup', '_blank');
location.href = 'https://example.com/away';
await new Promise((r) => setTimeout(r, 700));
location.href = 'file:///etc/hostname';
await new Promise((r) => setTimeout(r, 700));
return { opened: opened === null, href: location.href, still: window.moduleRan === true };
)JS";

// A byte range includes both ends: 2-5 of the ten bytes "0123456789" is "2345", with the content
// range "bytes 2-5/10".
constexpr const char* kAssetCheck = R"JS(
const b = window.__PAIRWICK__;
const inside = await fetch(b.convertFileSrc(data), { headers: { Range: 'bytes=2-5' } });
const outside = await fetch(b.convertFileSrc(outside_file));
return { status: inside.status, range: inside.headers.get('Content-Range'), body: await inside.text(),
         outside: outside.status };
)JS";

constexpr const char* kStreamCheck = R"JS(
const answer = await fetch('stream://localhost/clip?x=1', { headers: { Range: 'bytes=0-1' } });
return { status: answer.status, body: await answer.text() };
)JS";

// The main window's GTK window; on the main thread.
GtkWindow* main_gtk_window() {
    GtkWindow* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
        auto* candidate = GTK_WINDOW(item->data);
        const char* title = gtk_window_get_title(candidate);
        // The window is known by its title alone, so this text must equal the title given in
        // main()'s WindowConfig. With no match the function returns nullptr.
        if (title != nullptr && std::string(title) == "Pairwick")
            found = candidate;
    }
    // The caller owns the list but not the windows in it, so only the list is freed.
    g_list_free(windows);
    return found;
}

// The X server answers a resize with a configure event; the window's size-allocate follows it
// with the size geometry() reads. True once that size differs from the one before the resize.
bool resize_and_wait(const AppHandle& app, WindowHandle& window, int width, int height) {
    // Shared by the waiting thread and the signal handler. `width` and `height` hold the old size;
    // `done` is touched on the main thread only and keeps later allocations from setting the
    // promise again, which would throw.
    struct Watch {
        int width = 0;
        int height = 0;
        bool done = false;
        std::promise<void> changed;
    };
    auto before = window.geometry();
    if (before.is_error())
        return false;
    auto watch = std::make_shared<Watch>();
    watch->width = before.value().width;
    watch->height = before.value().height;
    auto changed = watch->changed.get_future();
    // The resize must not be requested before the handler is connected, or its allocation could
    // pass unseen. This promise reports the connection back, and waiting for it would deadlock on
    // the main thread, which has to run the queued lambda.
    auto connected = std::make_shared<std::promise<bool>>();
    auto was_connected = connected->get_future();
    auto queued = app.run_on_main_thread([watch, connected] {
        GtkWindow* gtk_window = main_gtk_window();
        if (gtk_window != nullptr) {
            auto on_allocate = +[](GtkWidget* widget, GdkRectangle*, gpointer data) {
                auto& watch = **static_cast<std::shared_ptr<Watch>*>(data);
                int width = 0;
                int height = 0;
                gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
                // Allocations at the old size are passed over: starting from 1200x800, another
                // 1200x800 does not count as the change.
                if (watch.done || (width == watch.width && height == watch.height))
                    return;
                watch.done = true;
                watch.changed.set_value();
            };
            // The handler owns a shared_ptr of its own on the heap, deleted when the signal is
            // disconnected. The Watch therefore stays alive for late allocations even after the
            // waiting function has given up. Connecting "after" runs it behind the window's
            // default handler.
            g_signal_connect_data(
                gtk_window, "size-allocate", G_CALLBACK(on_allocate),
                new std::shared_ptr<Watch>(watch),
                [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Watch>*>(data); },
                G_CONNECT_AFTER);
        }
        connected->set_value(gtk_window != nullptr);
    });
    if (queued.is_error() || !was_connected.get())
        return false;
    if (window.set_size(width, height).is_error())
        return false;
    return changed.wait_for(kEventLimit) == std::future_status::ready;
}

// Runs on a worker thread, because the waits and evaluations need the main loop to go on. `paths`
// holds the data file, the PNG and the outside file in that order; at() throws when one is
// missing.
void run_checks(AppHandle app, std::vector<std::string> paths) {
    Json report;
    auto window = app.window("main");
    if (!window) {
        print_line("REPORT {\"error\":\"no main window\"}");
        // The quit is needed on this early way out too, as the application would otherwise stay up
        // until the test's timeout kills it.
        app.request_quit();
        return;
    }
    report["no_other_window"] = !app.window("other").has_value();
    report["title"] = window->title().value_or("?");
    auto geometry = window->geometry();
    if (!geometry.is_error())
        report["size"] = {geometry.value().width, geometry.value().height};
    // Comes before the other evaluations, which would otherwise meet the blank page. If the note
    // never arrives the entry is false and the remaining checks still run, so the report shows how
    // far the page got.
    report["page_ready"] = wait_for_page_ready() ? evaluate(*window, kWaitForPage) : Json(false);
    report["page"] = evaluate(*window, kPageCheck);
    report["types"] = evaluate(*window, kTypeCheck);
    report["policy"] = evaluate(*window, kPolicyCheck, Json{{"png", paths.at(1)}});
    report["invoke"] = evaluate(*window, kInvokeCheck);
    report["event"] = evaluate(*window, kEventCheck);
    report["keyless"] = evaluate(*window, kKeylessCheck);
    report["navigation"] = evaluate(*window, kNavigationCheck);
    // Asks the window as well as the page, so the refusal is seen from both sides.
    report["uri_after_navigation"] = window->uri().value_or("?");
    report["asset"] =
        evaluate(*window, kAssetCheck, Json{{"data", paths.at(0)}, {"outside_file", paths.at(2)}});
    report["stream"] = evaluate(*window, kStreamCheck);
    AppHandle sink = app;
    // The bytes 0xff 0xfe are not valid UTF-8 and cannot be written as JSON; emit() has to return
    // an error here.
    report["bad_emit_refused"] = sink.emit("tick", Json(std::string("\xff\xfe"))).is_error();
    // The window cannot be made smaller than its minimum size.
    const bool resized = resize_and_wait(app, *window, 300, 200);
    // Read again after the resize. If the wait failed, "shrunk_size" is left out, so the test
    // reports a missing value and not a stale size.
    geometry = window->geometry();
    if (resized && !geometry.is_error())
        report["shrunk_size"] = {geometry.value().width, geometry.value().height};
    // Indent -1 keeps the JSON on one line, which the test relies on when it cuts the report at
    // the newline. `replace` puts a substitute character in place of invalid UTF-8, where the
    // default would throw.
    print_line("REPORT " + report.dump(-1, ' ', false, Json::error_handler_t::replace));
    app.request_quit();
}

// Plays the user: finds the folder dialog, goes to the folder and accepts once the dialog shows
// it (the change of folder is the dialog's own asynchronous work).
void answer_picker(std::string folder) {
    // Owned by the timer: it lives from one tick to the next and is deleted just before the tick
    // that returns G_SOURCE_REMOVE. A null `dialog` means the dialog is still being looked for.
    struct Answer {
        std::string folder;
        GtkWidget* dialog = nullptr;
    };
    g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
            auto* answer = static_cast<Answer*>(data);
            if (answer->dialog == nullptr) {
                GList* windows = gtk_window_list_toplevels();
                for (GList* item = windows; item != nullptr; item = item->next) {
                    // Visibility is checked too, so a chooser that exists but is not yet shown is
                    // left for a later tick.
                    if (GTK_IS_FILE_CHOOSER(item->data) &&
                        gtk_widget_get_visible(GTK_WIDGET(item->data)))
                        answer->dialog = GTK_WIDGET(item->data);
                }
                g_list_free(windows);
                if (answer->dialog != nullptr)
                    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(answer->dialog),
                                                        answer->folder.c_str());
                return G_SOURCE_CONTINUE;
            }
            gchar* shown = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(answer->dialog));
            // An exact text comparison: `folder` must be spelled as GTK reports it, or the timer
            // goes on without accepting. The current folder may be null while the dialog is still
            // loading.
            const bool there = shown != nullptr && answer->folder == shown;
            g_free(shown);
            if (!there)
                return G_SOURCE_CONTINUE;
            gtk_dialog_response(GTK_DIALOG(answer->dialog), GTK_RESPONSE_ACCEPT);
            delete answer;
            return G_SOURCE_REMOVE;
        },
        new Answer{std::move(folder)});
}

void run_picker(AppHandle app, std::string folder) {
    (void)app.run_on_main_thread([folder] { answer_picker(folder); });
    // Blocks until the dialog is answered, so the hook that answers it has to be queued first.
    auto picked = app.pick_folder("Выберите папку");
    Json report;
    // Three outcomes are told apart: an error's text, the chosen folder, or null when the dialog
    // ended without one.
    if (picked.is_error())
        report["error"] = picked.error().text();
    else
        report["folder"] = picked.value() ? Json(picked.value()->string()) : Json(nullptr);
    print_line("PICKED " + report.dump());
    app.request_quit();
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool automation = false;
    std::vector<std::string> positional;
    for (auto& arg : args) {
        if (arg == "--automation")
            automation = true;
        else
            positional.push_back(arg);
    }
    // The first argument that is not --automation is the mode and the rest are its paths:
    // "--automation picker /x" gives mode "picker" and paths {"/x"}. With no arguments the offset
    // 0 keeps the range from starting past the end.
    std::string mode = positional.empty() ? "idle" : positional.front();
    std::vector<std::string> paths(positional.begin() + (positional.empty() ? 0 : 1),
                                   positional.end());

    AppContext context;
    context.product_name = "Pairwick";
    context.version = "2.1.23";
    context.identifier = "com.noxaria.desktop";
    // The test reads these numbers back: the window opens at 1200x800 and cannot shrink below
    // 640x480.
    context.windows = {WindowConfig{"main", "index.html", "Pairwick", 1200, 800, 640, 480}};
    context.content_security_policy = kPolicy;
    context.asset_scope = {"$TEMP/**", "$APPDATA/**"};
    context.assets = test_page_assets();

    AppBuilder builder;
    builder.register_async_uri_scheme("stream", respond_stream)
        .on_window_event([](const AppHandle&, const WindowEvent& event) {
            if (event.kind == WindowEventKind::CloseRequested)
                print_line("CLOSE " + event.label);
        })
        .setup([mode, paths](const AppHandle& app) -> tessil::ErrorOr<void> {
            if (mode == "fail-setup")
                return tessil::Error("catalogue is broken");
            if (mode == "checks") {
                // The work goes to detached threads because setup runs on the main thread and must
                // return before the loop can serve them. std::thread copies its arguments, so they
                // outlive this lambda.
                std::thread(run_checks, app, paths).detach();
            } else if (mode == "picker") {
                // Waiting for a dialog on the main thread would stop the loop: refused.
                if (!app.pick_folder().is_error())
                    return tessil::Error("a picker answered on the main thread");
                std::thread(run_picker, app, paths.at(0)).detach();
            } else if (mode == "close") {
                // The same close request as the window's close button, once the page is up.
                std::thread([app] {
                    (void)wait_for_page_ready();
                    // The window may already be gone by then, in which case there is nothing to
                    // close.
                    if (auto window = app.window("main"))
                        (void)window->close();
                }).detach();
            } else {
                // Any mode not named above ends up here too and behaves like idle.
                print_line("READY");
            }
            return {};
        })
        .invoke_handler(handle_call)
        .automation(automation);
    auto app = builder.build(std::move(context));
    if (app.is_error()) {
        std::fprintf(stderr, "building the window application failed: %s\n",
                     app.error().text().c_str());
        // _exit() skips the stdio flush and the destructors that a normal exit would run, so
        // pending output is flushed by hand first.
        std::fflush(nullptr);
        _exit(101);
    }
    app.value().run([](const AppHandle&, const RunEvent& event) {
        // The reason is printed as its number, and an absent one counts as QuitRequest. The tests
        // expect 0 after request_quit(), 1 after SIGTERM and 2 after the window is closed.
        if (event.kind == RunEventKind::ExitRequested)
            print_line(fmt::format("EXIT_REQUESTED {}", static_cast<int>(event.reason.value_or(
                                                            ExitReason::QuitRequest))));
        else if (event.kind == RunEventKind::Exit)
            print_line("EXIT");
    });
}
