// The media server against Debian's nginx serving the same file on loopback, both started here:
// a 1 GiB download with curl (time ratio), wrk with 64 connections of 256 KiB ranges (requests/s
// and p99 side by side, and the server's resident memory), and 1-byte ranges per second of a file
// that the access rule finds under the fifth root of the last scan after missing it in a
// 100,000-row catalogue.
//
//   scripts/bench media_server [--rounds N] [--seconds S]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../support/bench_support.h"
#include "db/catalogue_db.h"
#include "db/catalogue_statements.h"
#include "media_server/media_server.h"
#include "media_server/vfile_decision_cache.h"
#include "tessil/text.h"

// Passed to posix_spawn so that nginx gets this process's environment.
extern char** environ;

using namespace pairwick;
namespace fs = std::filesystem;

namespace {

// curl_seconds accepts a download of exactly this size, and the offsets in ranges.lua are worked
// out for it, so a change here needs a change there.
constexpr uint64_t kFileBytes = 1024ull * 1024 * 1024;
constexpr size_t kCatalogueRows = 100'000;
// The catalogue rows are spread over the first four roots; the last one holds the served files and
// no rows.
constexpr int kRoots = 5;

// The command's standard output, or none when it could not run or failed.
std::optional<std::string> capture(const std::string& command) {
    // popen runs the text through a shell, so callers must quote paths and URLs themselves.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return std::nullopt;
    std::string out;
    char buffer[4096];
    while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, got);
    // pclose waits for the command and returns its status. Output already read is dropped when
    // that status is not 0, so callers never parse the output of a failed command.
    return ::pclose(pipe) == 0 ? std::optional(out) : std::nullopt;
}

void write_big_file(const fs::path& path) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(4 * 1024 * 1024);
    // Fills the block with varying bytes instead of one repeated value. For i = 1 the product
    // shifted by 13 is 324027, whose low byte is 187.
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>((i * 2654435761u) >> 13);
    // The size is a multiple of the 4 MiB block, so 256 writes end exactly at 1 GiB; a size that
    // is not a multiple would be overshot.
    for (uint64_t written = 0; written < kFileBytes; written += block.size())
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

uint16_t free_port() {
    // nginx binds its own; ask the kernel for a port that is free now.
    auto out = capture("python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\", 0)); "
                       "print(s.getsockname()[1])'");
    // The number stops at the newline that print adds. The Python process has ended by now, so its
    // socket no longer holds the port; 18080 is used if it could not run.
    return out ? static_cast<uint16_t>(std::stoi(*out)) : 18080;
}

// Owns the nginx process. A pid of -1 means there is nothing to stop, so an explicit stop()
// followed by the destructor signals the process once.
struct Nginx {
    pid_t pid = -1;
    uint16_t port = 0;
    ~Nginx() { stop(); }
    // SIGQUIT asks nginx for a graceful shutdown, and the wait returns when the main process has
    // ended, so its folder can be removed afterwards.
    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGQUIT);
            ::waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

// nginx in the foreground with its own prefix, two workers (the media server has two I/O
// threads), sendfile on, no access log.
void start_nginx(Nginx& nginx, const fs::path& prefix, const fs::path& root) {
    nginx.port = free_port();
    fs::create_directories(prefix / "logs");
    std::ofstream conf(prefix / "nginx.conf");
    // When started as root, nginx runs its workers under an unprivileged account by default, which
    // may lack access to the work folder. The directive has no effect for other users, so it is
    // left out for them.
    if (::geteuid() == 0)
        conf << "user root;\n";
    // The doubled braces are fmt's escape for the single braces nginx expects. The pid file, the
    // error log and the temporary paths all lie under the prefix, so nginx needs no write access
    // to system folders.
    conf << fmt::format(R"(worker_processes 2;
pid {0}/nginx.pid;
error_log {0}/logs/error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    sendfile on;
    client_body_temp_path {0}/body;
    proxy_temp_path {0}/proxy;
    fastcgi_temp_path {0}/fastcgi;
    uwsgi_temp_path {0}/uwsgi;
    scgi_temp_path {0}/scgi;
    types {{ video/mp4 mp4; }}
    server {{
        listen 127.0.0.1:{1};
        root {2};
    }}
}}
)",
                        prefix.string(), nginx.port, root.string());
    // Closing writes out the buffered text; nginx must find the whole configuration when it
    // starts.
    conf.close();
    // The argument array holds bare pointers into these two strings, so they are named variables
    // that live past the spawn.
    std::string conf_path = (prefix / "nginx.conf").string();
    std::string prefix_path = prefix.string();
    // With "daemon off" the spawned process stays the nginx main process, so the stored pid is the
    // one to signal and wait for. The null at the end is required by posix_spawn.
    std::vector<const char*> argv = {"/usr/sbin/nginx", "-p", prefix_path.c_str(), "-c",
                                     conf_path.c_str(), "-g", "daemon off;",       nullptr};
    ::posix_spawn(&nginx.pid, argv[0], nullptr, nullptr, const_cast<char**>(argv.data()), environ);
    // Polls until nginx answers, for up to 100 tries with 50 ms between them. Without -f, curl
    // succeeds on any HTTP reply, even an error page for the bare folder, so a try fails while no
    // connection can be made.
    for (int i = 0; i < 100; ++i) {
        if (capture(fmt::format("curl -s -o /dev/null http://127.0.0.1:{}/", nginx.port)))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

double curl_seconds(const std::string& url) {
    auto out = capture(
        fmt::format("curl -s -o /dev/null -w '%{{time_total}} %{{size_download}}' '{}'", url));
    if (!out)
        return -1;
    double seconds = 0;
    unsigned long long bytes = 0;
    std::sscanf(out->c_str(), "%lf %llu", &seconds, &bytes);
    // A short body, such as an error page, would look like a very fast download, so a time counts
    // only when the whole file arrived.
    return bytes == kFileBytes ? seconds : -1;
}

// The defaults stand when wrk fails or a line is absent from its output. The p99 stays text
// because wrk prints it with a unit that varies.
struct WrkFigures {
    double requests_per_second = 0;
    std::string p99;
    long long non_2xx = 0;
};

WrkFigures run_wrk(const std::string& url, const fs::path& script, int seconds) {
    // Four threads share the 64 connections, 16 each. --latency makes wrk print the percentiles
    // that the p99 is taken from.
    auto out = capture(fmt::format("wrk -t4 -c64 -d{}s --latency -s '{}' '{}' 2>&1", seconds,
                                   script.string(), url));
    WrkFigures figures;
    if (!out)
        return figures;
    // The match refers to characters inside *out, so that string must stay alive and unchanged
    // while the figures are read.
    std::smatch match;
    if (std::regex_search(*out, match, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
        figures.requests_per_second = std::stod(match[1]);
    if (std::regex_search(*out, match, std::regex(R"(\n\s+99%\s+(\S+))")))
        figures.p99 = match[1];
    // wrk prints this line only when there were such responses, so its absence correctly leaves 0.
    if (std::regex_search(*out, match, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))")))
        figures.non_2xx = std::stoll(match[1]);
    return figures;
}

// The media server runs inside this process, so its memory is read from /proc/self and includes
// the bench's own. Both labels are six characters long with the colon, hence substr(6).
std::string resident_memory() {
    std::ifstream status("/proc/self/status");
    std::string line, rss, peak;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:"))
            rss = tessil::trim_ascii_space(line.substr(6));
        if (line.starts_with("VmHWM:"))
            peak = tessil::trim_ascii_space(line.substr(6));
    }
    return fmt::format("{} (peak {})", rss, peak);
}

// Sorts its own copy, so the caller's order is kept. An even count gives the upper of the two
// middle values: of four, the third. An empty list gives 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// wrk against both, alternating for `rounds` rounds so that a change in the machine's load
// falls on both sides: the round of each side with the median requests/s.
std::pair<WrkFigures, WrkFigures> run_wrk_alternating(const std::string& ours,
                                                      const std::string& theirs,
                                                      const fs::path& script, int seconds,
                                                      int rounds, std::string* per_round) {
    std::vector<WrkFigures> our_runs, nginx_runs;
    for (int round = 0; round < rounds; ++round) {
        our_runs.push_back(run_wrk(ours, script, seconds));
        nginx_runs.push_back(run_wrk(theirs, script, seconds));
        // Time per request is the inverse of the rate, so the time ratio ours/nginx is nginx's
        // rate over ours: 60,000 against 50,000 requests/s gives 1.20, meaning ours takes longer.
        // A rate of 0 prints 0 instead of dividing by it.
        double our_rate = our_runs.back().requests_per_second;
        *per_round += fmt::format(
            " {:.2f}", our_rate > 0 ? nginx_runs.back().requests_per_second / our_rate : 0);
    }
    // Picks a whole run, so the p99 and the error count belong to the same run as the rate. There
    // must be at least one run, which main ensures by raising rounds to 1.
    auto median_run = [](std::vector<WrkFigures> runs) {
        std::sort(runs.begin(), runs.end(), [](const WrkFigures& a, const WrkFigures& b) {
            return a.requests_per_second < b.requests_per_second;
        });
        return runs[runs.size() / 2];
    };
    // Each side's median is picked separately, so the two may come from different rounds, and
    // their ratio need not equal any of the per-round ones.
    return {median_run(our_runs), median_run(nginx_runs)};
}

} // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    int seconds = 8;
    // Arguments are read in pairs. A last flag without a value is ignored, unknown flags are
    // skipped with their value, and a value that is not a number becomes 0 and is raised to 1.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        if (flag == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (flag == "--seconds")
            seconds = std::max(1, std::atoi(argv[i + 1]));
    }
    // The process id keeps runs at the same time out of each other's folders.
    auto work = fs::temp_directory_path() / fmt::format("pw-bench-media-{}", ::getpid());
    std::vector<fs::path> roots;
    for (int i = 0; i < kRoots; ++i) {
        roots.push_back(work / fmt::format("root{}", i));
        fs::create_directories(roots.back());
    }
    fs::create_directories(work / "data");
    fs::create_directories(work / "tmp");
    // A reference into the vector, so roots must not grow after this.
    const fs::path& served = roots.back();
    std::printf("machine load before: %s\n", bench::load_average().c_str());
    std::printf("writing the 1 GiB file and a %zu-row catalogue...\n", kCatalogueRows);
    write_big_file(served / "big.mp4");
    std::ofstream(served / "tiny.mp4") << "0123456789";

    auto db = open_catalogue((work / "data" / "vectors.db").string()).release_value();
    std::vector<CatalogueRow> rows(kCatalogueRows);
    for (size_t i = 0; i < rows.size(); ++i) {
        // The remainder runs from 0 to 3, so row 5 goes to root1 and no row names a file under the
        // served root. The photos exist as rows only, not on disk.
        rows[i].path = (roots[i % (kRoots - 1)] / fmt::format("photo{:06}.jpg", i)).string();
        rows[i].size = 1;
    }
    (void)catalogue_upsert_batch(*db, rows);
    rows.clear();
    // The order is kept, with the served root last, so a search from the front passes four other
    // roots first.
    std::vector<std::string> root_texts;
    for (auto& root : roots)
        root_texts.push_back(root.string());
    // As the application gives it: decisions kept until the catalogue commits (the roots here
    // never change).
    MediaAccess access{
        .db = db,
        .last_scan_roots =
            [root_texts] { return std::optional<std::vector<std::string>>(root_texts); },
        .version = [db] { return catalogue_commits(*db); }};
    // The callback captures access by copy, and the closures inside hold their own copies of the
    // catalogue handle and the root list, so the server does not depend on these local variables.
    auto server =
        MediaServer::start(
            MediaFolders{work / "data", work / "tmp"},
            [access] { return std::optional<MediaAccess>(access); }, media_server_limits())
            .release_value();
    Nginx nginx;
    start_nginx(nginx, work / "nginx", served);

    // Our URL carries the absolute path, percent-encoded, while nginx takes a name relative to its
    // configured root; both lead to the same file on disk.
    auto ours = [&](std::string_view name) {
        return server->base_url() + "/vfile/" +
               tessil::percent_encode_component((served / name).string());
    };
    auto theirs = [&](std::string_view name) {
        return fmt::format("http://127.0.0.1:{}/{}", nginx.port, name);
    };

    // Warm the page cache once for both.
    curl_seconds(theirs("big.mp4"));
    std::vector<double> our_times, nginx_times;
    for (int round = 0; round < rounds; ++round) {
        our_times.push_back(curl_seconds(ours("big.mp4")));
        nginx_times.push_back(curl_seconds(theirs("big.mp4")));
    }
    double our_download = median(our_times);
    double nginx_download = median(nginx_times);
    std::printf("\n1 GiB download with curl (median of %d, alternating)\n", rounds);
    // Above 1 means the media server took longer.
    std::printf("  media server %.3f s   nginx %.3f s   ratio %.2f\n", our_download, nginx_download,
                nginx_download > 0 ? our_download / nginx_download : 0);

    auto ranges = work / "ranges.lua";
    // There are 4096 possible offsets in steps of 256 KiB. The last range starts at 4095 * 262144
    // = 1073479680 and ends at 1073741823, the file's last byte, so no range runs past the end.
    // The fixed seed gives both servers the same sequence.
    std::ofstream(ranges) << "math.randomseed(42)\n"
                             "request = function()\n"
                             "  local first = math.random(0, 4095) * 262144\n"
                             "  return wrk.format('GET', nil, {Range = 'bytes=' .. first .. '-' .. "
                             "(first + 262143)})\n"
                             "end\n";
    std::string range_rounds;
    auto [our_ranges, nginx_ranges] = run_wrk_alternating(ours("big.mp4"), theirs("big.mp4"),
                                                          ranges, seconds, rounds, &range_rounds);
    // Read before the 1-byte runs, so the figure covers the downloads and the 256 KiB ranges.
    std::string memory = resident_memory();
    std::printf("\nwrk, 64 connections, 256 KiB ranges, %d s each, median of %d alternating\n",
                seconds, rounds);
    std::printf("  media server %.0f req/s  p99 %s  (non-2xx %lld)\n",
                our_ranges.requests_per_second, our_ranges.p99.c_str(), our_ranges.non_2xx);
    std::printf("  nginx        %.0f req/s  p99 %s  (non-2xx %lld)\n",
                nginx_ranges.requests_per_second, nginx_ranges.p99.c_str(), nginx_ranges.non_2xx);
    std::printf("  time ratio (ours/nginx) %.2f (rounds:%s)   bench process resident memory after "
                "its runs: %s\n",
                our_ranges.requests_per_second > 0
                    ? nginx_ranges.requests_per_second / our_ranges.requests_per_second
                    : 0,
                range_rounds.c_str(), memory.c_str());

    auto one_byte = work / "one_byte.lua";
    // The header is the same for every request, so no request function is needed and wrk does not
    // run Lua for each one.
    std::ofstream(one_byte) << "wrk.headers['Range'] = 'bytes=0-0'\n";
    std::string byte_rounds;
    auto [our_bytes, nginx_bytes] = run_wrk_alternating(ours("tiny.mp4"), theirs("tiny.mp4"),
                                                        one_byte, seconds, rounds, &byte_rounds);
    std::printf("\n1-byte ranges, 64 connections, file under root 5 of 5, %zu catalogue rows, "
                "median of %d alternating\n",
                kCatalogueRows, rounds);
    std::printf("  media server %.0f req/s  p99 %s   nginx %.0f req/s  p99 %s\n",
                our_bytes.requests_per_second, our_bytes.p99.c_str(),
                nginx_bytes.requests_per_second, nginx_bytes.p99.c_str());
    std::printf("  time ratio (ours/nginx) %.2f (rounds:%s)\n",
                our_bytes.requests_per_second > 0
                    ? nginx_bytes.requests_per_second / our_bytes.requests_per_second
                    : 0,
                byte_rounds.c_str());
    // The access rule alone on one thread, for the same file: what a request spends before I/O.
    auto rule_start = std::chrono::steady_clock::now();
    constexpr int kChecks = 20'000;
    // Counts the checks that said yes. It is printed beside the rate because a refusal may take a
    // different path, and its speed would not be the one wanted here.
    int allowed = 0;
    for (int i = 0; i < kChecks; ++i)
        allowed += is_vfile_allowed(MediaFolders{work / "data", work / "tmp"}, access,
                                    (served / "tiny.mp4").string());
    double rule_seconds = bench::seconds_since(rule_start);
    std::printf("  the access rule alone: %.0f checks/s on one thread (%d of %d allowed)\n",
                kChecks / rule_seconds, allowed, kChecks);
    // The same through the kept decisions, as the server's I/O threads ask first.
    VfileDecisionCache decisions;
    (void)decisions.decide(MediaFolders{work / "data", work / "tmp"}, access,
                           (served / "tiny.mp4").string());
    // The clock restarts after the decide() call above, so the full decision that fills the cache
    // is not timed.
    rule_start = std::chrono::steady_clock::now();
    int kept = 0;
    // has_value() counts the lookups that found a kept decision, whatever it said; a lookup
    // without one would show as a lower count.
    for (int i = 0; i < kChecks; ++i)
        kept += decisions.known_allowed(access, (served / "tiny.mp4").string()).has_value();
    rule_seconds = bench::seconds_since(rule_start);
    std::printf("  a kept decision: %.0f checks/s on one thread (%d of %d kept)\n",
                kChecks / rule_seconds, kept, kChecks);
    std::printf("\nmachine load after: %s\n", bench::load_average().c_str());

    // The server and nginx both stop before their folders are removed. The error_code overload
    // keeps a failed cleanup from throwing after the results are printed.
    server.reset();
    nginx.stop();
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
}
