#include "app_process.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <poll.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "tessil/panic.h"

namespace pairwick::testing {

using namespace std::chrono_literals;

AppProcess::AppProcess(const std::filesystem::path& program,
                       const std::map<std::string, std::string>& env,
                       std::vector<std::string> args) {
    SidecarOptions options;
    options.args.push_back("-i");
    for (const auto& [name, value] : env)
        options.args.push_back(name + "=" + value);
    options.args.push_back(program.string());
    options.args.insert(options.args.end(), args.begin(), args.end());
    auto child = spawn_program("/usr/bin/env", options);
    VERIFY(!child.is_error());
    m_child = std::shared_ptr<SidecarChild>(child.release_value());
    m_reader = std::thread([this] {
        for (;;) {
            auto event = m_child->next_event();
            std::lock_guard lock(m_mutex);
            if (event.is_error()) {
                m_end = SidecarTerminated{};
            } else if (auto* out = std::get_if<SidecarStdout>(&event.value())) {
                m_out.append(out->bytes.begin(), out->bytes.end());
            } else if (auto* err = std::get_if<SidecarStderr>(&event.value())) {
                m_err.append(err->bytes.begin(), err->bytes.end());
            } else {
                m_end = std::get<SidecarTerminated>(event.value());
            }
            m_changed.notify_all();
            if (m_end)
                return;
        }
    });
}

AppProcess::~AppProcess() {
    (void)m_child->kill(SIGKILL);
    m_reader.join();
}

bool AppProcess::wait_for_stderr(const std::string& text, std::chrono::seconds limit) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] {
        return m_err.find(text) != std::string::npos || m_out.find(text) != std::string::npos ||
               m_end.has_value();
    }) && (m_err.find(text) != std::string::npos || m_out.find(text) != std::string::npos);
}

std::optional<std::string> AppProcess::wait_for_first_line(std::chrono::seconds limit) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, limit,
                       [&] { return m_out.find('\n') != std::string::npos || m_end.has_value(); });
    if (auto end = m_out.find('\n'); end != std::string::npos)
        return m_out.substr(0, end);
    return std::nullopt;
}

std::optional<SidecarTerminated> AppProcess::wait_for_end(std::chrono::seconds limit) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, limit, [&] { return m_end.has_value(); });
    return m_end;
}

std::string AppProcess::out() {
    std::lock_guard lock(m_mutex);
    return m_out;
}

std::string AppProcess::err() {
    std::lock_guard lock(m_mutex);
    return m_err;
}

XServer::XServer() {
    // -displayfd: the server picks a free display number and writes it on stdout once it takes
    // connections. -noreset: by default the server resets when its last client leaves (this
    // probe, a window search, an application that ended) and drops a client that connects
    // meanwhile, which then cannot open the display.
    m_process = std::make_unique<AppProcess>("/usr/bin/Xvfb", std::map<std::string, std::string>{},
                                             std::vector<std::string>{"-displayfd", "1", "-noreset",
                                                                      "-screen", "0", "1280x900x24",
                                                                      "-nolisten", "tcp"});
    // Generous: the limit only turns a server that never comes up into a failure.
    auto number = m_process->wait_for_first_line(120s);
    if (!number || number->empty())
        std::fprintf(stderr, "Xvfb did not announce a display:\n%s\n", m_process->err().c_str());
    VERIFY(number && !number->empty());
    m_display = ":" + *number;
    // The announcement is the readiness signal; one client's connection shows it held.
    Display* display = XOpenDisplay(m_display.c_str());
    if (!display)
        std::fprintf(stderr, "Xvfb on %s takes no clients:\n%s\n", m_display.c_str(),
                     m_process->err().c_str());
    VERIFY(display);
    XCloseDisplay(display);
}

std::string XServer::state() {
    std::string text = m_process->wait_for_end(0s) ? "Xvfb ended" : "Xvfb runs";
    if (Display* display = XOpenDisplay(m_display.c_str())) {
        XCloseDisplay(display);
        text += " and takes connections on " + m_display;
    } else {
        text += " and takes no connection on " + m_display;
    }
    return text + "; its stderr:\n" + m_process->err();
}

XServer::~XServer() {
    // Ended by SIGTERM and awaited, the server removes its lock file and socket before the next
    // test's server picks a display.
    m_process->signal(SIGTERM);
    (void)m_process->wait_for_end(30s);
}

namespace {

std::string window_title(Display* display, Window window) {
    Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, window, net_wm_name, 0, 1024, False, utf8, &type, &format,
                           &count, &after, &data) == Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return title;
}

// Windows come and go while the tree is read (GTK makes short-lived ones at start-up): a call on
// one that has just gone fails with BadWindow, which Xlib's default handler turns into an exit.
int ignore_x_error(Display*, XErrorEvent*) {
    return 0;
}

// The mapped child of the root titled `title`. Each child's property changes are watched before
// its title is read, so a title set later arrives as an event.
std::optional<WindowFacts> find_window(Display* display, const std::string& title) {
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    std::optional<WindowFacts> found;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !found; ++i) {
            XSelectInput(display, children[i], PropertyChangeMask);
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, children[i], &attributes) &&
                attributes.map_state == IsViewable && window_title(display, children[i]) == title)
                found = WindowFacts{children[i], attributes.width, attributes.height};
        }
        if (children)
            XFree(children);
    }
    return found;
}

} // namespace

std::optional<WindowFacts> wait_for_window(const std::string& display_name,
                                           const std::string& title, std::chrono::seconds limit) {
    XSetErrorHandler(ignore_x_error);
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display)
        return std::nullopt;
    // Windows made, mapped or renamed after the first look arrive as events: selected before it.
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<WindowFacts> found;
    while (!(found = find_window(display, title))) {
        XFlush(display);
        bool timed_out = false;
        while (!timed_out && XPending(display) == 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd readable{ConnectionNumber(display), POLLIN, 0};
            timed_out =
                left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) == 0;
        }
        if (timed_out)
            break;
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
        }
    }
    XCloseDisplay(display);
    return found;
}

bool request_window_close(const std::string& display_name, unsigned long window) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display)
        return false;
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    bool sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
    XFlush(display);
    XCloseDisplay(display);
    return sent;
}

} // namespace pairwick::testing
