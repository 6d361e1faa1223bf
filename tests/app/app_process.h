#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "video/sidecar.h"

namespace pairwick::testing {

// A program started with exactly the environment given (through /usr/bin/env -i), its output
// collected on a thread of its own.
class AppProcess {
  public:
    AppProcess(const std::filesystem::path& program, const std::map<std::string, std::string>& env,
               std::vector<std::string> args = {});
    ~AppProcess();

    pid_t pid() const { return m_child->pid(); }
    void signal(int number) { (void)m_child->kill(number); }

    // True once `text` has appeared on stderr (or stdout) within `limit`.
    bool wait_for_stderr(const std::string& text, std::chrono::seconds limit);
    // The first line of stdout, once it is complete; none when the process ended first or
    // `limit` passed.
    std::optional<std::string> wait_for_first_line(std::chrono::seconds limit);
    // The termination, or none when the process still runs after `limit`.
    std::optional<SidecarTerminated> wait_for_end(std::chrono::seconds limit);

    std::string out();
    std::string err();

  private:
    std::shared_ptr<SidecarChild> m_child;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_out;
    std::string m_err;
    std::optional<SidecarTerminated> m_end;
};

// An X server on a display number it chose itself, accepting clients once constructed; gone
// with the object.
class XServer {
  public:
    XServer();
    ~XServer();
    const std::string& display() const { return m_display; }
    // What a failed start of a client says about the server: whether it runs and takes a
    // connection now, and what it wrote to stderr.
    std::string state();

  private:
    std::unique_ptr<AppProcess> m_process;
    std::string m_display;
};

// The top-level window titled `title` on `display`, once it is mapped; its inner size.
struct WindowFacts {
    unsigned long id = 0;
    int width = 0;
    int height = 0;
};
std::optional<WindowFacts> wait_for_window(const std::string& display, const std::string& title,
                                           std::chrono::seconds limit);

// Asks the window to close as a window manager does (WM_DELETE_WINDOW).
bool request_window_close(const std::string& display, unsigned long window);

} // namespace pairwick::testing
