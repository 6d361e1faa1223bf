#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "http_get.h"
#include "platform/descriptor_limit.h"
#include "scanner/walk.h"
#include "shell/asset_server.h"
#include "support/idle_flood.h"
#include "support/loopback_tcp.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using namespace pairwick;
using namespace std::chrono_literals;
using namespace pairwick::testing;

namespace {

constexpr rlim_t kChildSoftLimit = 1024;
// "{report fd},{command fd},{root}" for the child run that serves under the flood.
constexpr const char* kFloodChildVariable = "PAIRWICK_FLOOD_CHILD";

// Ten chains of five nested folders below `root`, a photo in each.
std::vector<fs::path> chain_folders(const fs::path& root) {
    std::vector<fs::path> folders;
    for (int chain = 0; chain < 10; ++chain) {
        auto folder = root / fmt::format("chain-{}", chain);
        for (int depth = 0; depth < 5; ++depth) {
            folder /= fmt::format("level-{}", depth);
            folders.push_back(folder);
        }
    }
    return folders;
}
constexpr size_t kFloodConnections = 2000;

// One line from `fd`, waiting at most `limit` for each part of it; none at end or time-out.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    for (;;) {
        pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1)
            return std::nullopt;
        char c = 0;
        if (::read(fd, &c, 1) != 1)
            return std::nullopt;
        if (c == '\n')
            return line;
        line += c;
    }
}

void write_line(int fd, const std::string& text) {
    auto line = text + "\n";
    (void)!::write(fd, line.data(), line.size());
}

// In the child, under a soft limit of 1024: serves `root`, tells the parent the URL of `file`,
// waits while the parent floods the endpoint, then reports how many of `folders` it could hold
// open at once and what a walk of `root` found.
int serve_under_flood(const fs::path& root, const std::vector<fs::path>& folders,
                      const fs::path& file, int report_fd, int command_fd) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 10;
    limit.rlim_cur = kChildSoftLimit;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 11;
    auto scope = std::make_shared<AssetScope>();
    scope->allow_directory(root);
    auto server = AssetServer::start(scope);
    if (server.is_error())
        return 12;
    write_line(report_fd,
               fmt::format("{} {}", server.value()->port(), server.value()->url_for(file)));

    char command = 0;
    if (::read(command_fd, &command, 1) != 1)
        return 13;
    std::vector<int> held;
    for (const auto& folder : folders) {
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0)
            held.push_back(fd);
    }
    std::atomic<bool> cancel{false};
    auto walk = walk_root(root.string(), KindFlags::all(), cancel);
    for (int fd : held)
        ::close(fd);
    write_line(report_fd,
               fmt::format("held {} folders, walk found {} files, {} unreadable folders",
                           held.size(), walk.files.size(), walk.unreadable_folders.size()));
    // Serves on until the parent has checked the endpoint and closes its end.
    while (::read(command_fd, &command, 1) == 1) {
    }
    return 0;
}

} // namespace

// Any local process can connect to the endpoint. Thousands of idle connections must not use up
// the descriptors a scan needs to open its folders (a walk that cannot open one misses its files).
TEST(AssetServerFlood, idle_connections_leave_descriptors_for_a_scan) {
    ASSERT_FALSE(raise_descriptor_limit().is_error());
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GT(limit.rlim_cur, kFloodConnections + 100) << "the flood needs a higher hard limit";

    TempFolder root;
    auto folders = chain_folders(root.path());
    for (size_t i = 0; i < folders.size(); ++i)
        write_file(folders[i] / "photo.jpg", fmt::format("photo {}.{}", i / 5, i % 5));

    int report[2];
    int command[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(command, O_CLOEXEC), 0);
    // The endpoint serves in a fresh run of this program (a forked copy of a process whose
    // runtime already runs would have none of its threads), reached through the two pipes.
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=AssetServerFloodChild.DISABLED_serve_under_flood";
    std::string also = "--gtest_also_run_disabled_tests";
    char* argv[] = {exe.data(), filter.data(), also.data(), nullptr};
    std::vector<std::string> env_strings{fmt::format("{}={},{},{}", kFloodChildVariable, report[1],
                                                     command[0], root.path().string())};
    for (char** entry = environ; *entry; ++entry) {
        if (!std::string_view(*entry).starts_with("GTEST_"))
            env_strings.emplace_back(*entry);
    }
    std::vector<char*> envp;
    for (auto& text : env_strings)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        ::close(command[1]);
        ::fcntl(report[1], F_SETFD, 0);
        ::fcntl(command[0], F_SETFD, 0);
        ::execve(exe.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(report[1]);
    ::close(command[0]);
    // However the test ends, closing the command pipe ends the child.
    struct Child {
        pid_t pid;
        int report_fd;
        int command_fd;
        int status = -1;
        int finish() {
            if (command_fd >= 0) {
                ::close(command_fd);
                command_fd = -1;
                ::close(report_fd);
                ::waitpid(pid, &status, 0);
            }
            return status;
        }
        ~Child() { finish(); }
    } running{child, report[0], command[1]};

    auto started = read_line(running.report_fd, 20s);
    ASSERT_TRUE(started.has_value()) << "the child did not start the endpoint";
    auto space = started->find(' ');
    auto port = static_cast<uint16_t>(std::stoul(started->substr(0, space)));
    auto url = started->substr(space + 1);

    auto flood = open_idle_connections(port, kFloodConnections);
    ASSERT_EQ(flood.size(), kFloodConnections);

    ASSERT_EQ(::write(running.command_fd, "c", 1), 1);
    auto report_line = read_line(running.report_fd, 60s);
    ASSERT_TRUE(report_line.has_value());
    EXPECT_EQ(*report_line,
              fmt::format("held {} folders, walk found {} files, 0 unreadable folders",
                          folders.size(), folders.size()));

    flood.clear();
    EXPECT_TRUE(wait_until([&] { return server_held_connections(port) == 0; }, 60s));
    auto answer = http_request(url);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "photo 0.0");

    int status = running.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// 500 idle connections, more than the endpoint keeps: those over the cap are closed at once,
// the rest after the idle time-out, and the endpoint answers while every client socket of the
// flood is still open.
TEST(AssetServerFlood, five_hundred_idle_connections_leave_it_answering) {
    constexpr size_t kIdleFlood = 500;
    constexpr size_t kCap = 256;
    TempFolder root;
    write_file(root / "photo.jpg", "photo");
    auto scope = std::make_shared<AssetScope>();
    scope->allow_directory(root.path());
    {
        // With the idle time-out far off, the cap alone closes what it cannot keep, however
        // slowly the machine lets the endpoint accept.
        auto capped = AssetServer::start(
                          scope, {.idle_timeout = std::chrono::hours(1), .max_connections = kCap})
                          .release_value();
        auto flood = open_idle_connections(capped->port(), kIdleFlood);
        ASSERT_EQ(flood.size(), kIdleFlood);
        EXPECT_TRUE(
            wait_until([&] { return server_held_connections(capped->port()) <= kCap; }, 60s))
            << server_held_connections(capped->port()) << " connections held";
        EXPECT_EQ(http_request(capped->url_for(root / "photo.jpg")).status, 200);
    }

    constexpr auto kIdle = 5s;
    auto server =
        AssetServer::start(scope, {.idle_timeout = kIdle, .max_connections = kCap}).release_value();
    auto port = server->port();
    auto flood = open_idle_connections(port, kIdleFlood);
    ASSERT_EQ(flood.size(), kIdleFlood);
    EXPECT_TRUE(wait_until([&] { return server_held_connections(port) == 0; }, 60s))
        << server_held_connections(port) << " idle connections still held";

    auto answer = http_request(server->url_for(root / "photo.jpg"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "photo");
    // The flood's sockets were closed by the endpoint, not by their clients.
    size_t closed = 0;
    for (const auto& connection : flood)
        closed += connection.read_until_closed().closed ? 1 : 0;
    EXPECT_EQ(closed, kIdleFlood);
}

// Idle connections never hold the places a player needs: at the cap the one idle longest makes
// room, so every range request made during a flood far over the cap is answered.
TEST(AssetServerFlood, range_requests_are_answered_under_two_thousand_idle_connections) {
    ASSERT_FALSE(raise_descriptor_limit().is_error());
    TempFolder root;
    write_file(root / "clip.mp4", "0123456789");
    auto scope = std::make_shared<AssetScope>();
    scope->allow_directory(root.path());
    auto server = AssetServer::start(scope).release_value();
    auto flood = open_idle_connections(server->port(), kFloodConnections);
    ASSERT_EQ(flood.size(), kFloodConnections);

    auto url = server->url_for(root / "clip.mp4");
    auto target = url.substr(url.find('/', std::string_view("http://").size()));
    auto replies = request_on_fresh_connections(server->port(),
                                                request_text(target, {"Range: bytes=2-5"}), 20);
    for (size_t i = 0; i < replies.size(); ++i) {
        ASSERT_TRUE(replies[i].has_value()) << "request " << i << " got no answer";
        EXPECT_EQ(replies[i]->status, 206) << i;
        EXPECT_EQ(replies[i]->body, "2345") << i;
    }
}

// The child run of idle_connections_leave_descriptors_for_a_scan; its exit status is the
// outcome.
TEST(AssetServerFloodChild, DISABLED_serve_under_flood) {
    const char* setting = std::getenv(kFloodChildVariable);
    ASSERT_NE(setting, nullptr);
    int report_fd = -1;
    int command_fd = -1;
    int consumed = 0;
    ASSERT_EQ(std::sscanf(setting, "%d,%d,%n", &report_fd, &command_fd, &consumed), 2);
    fs::path root(setting + consumed);
    auto folders = chain_folders(root);
    int code = 1;
    try {
        code =
            serve_under_flood(root, folders, folders.front() / "photo.jpg", report_fd, command_fd);
    } catch (...) {
    }
    std::fflush(nullptr);
    ::_exit(code);
}
