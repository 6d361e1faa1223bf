/*
 * Drives a live AssetServer over loopback and checks its answers, its limits and its photo
 * conversion. A test puts files in a temporary folder, allows folders in an AssetScope shared with
 * the server, turns a path into a URL with url_for and compares the reply. Tests of time-outs and
 * the connection cap use raw sockets instead, because they must send half a request or stop
 * reading. The conversion tests give the server a converter that counts its runs, so that a cached
 * copy can be told from a fresh one. Stalled reads are tested in a child process.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <vector>

#include <fmt/format.h>

#include "http_get.h"
#include "image_features/display_jpeg.h"
#include "image_features/image_libraries.h"
#include "shell/asset_server.h"
#include "stalled_file_system.h"
#include "support/child_process.h"
#include "support/loopback_tcp.h"
#include "support/temp_folder.h"
#include "tessil/fd.h"

namespace fs = std::filesystem;
using namespace pairwick;
using namespace std::chrono_literals;
using namespace pairwick::testing;

namespace {

// Gives the text after "name: " up to the line end, or an empty string when the header is absent,
// which is how the tables below expect no Content-Range. For "Content-Length: 2\r\n" the name has
// 14 characters and the line ends at 17, so the value starts at 16 and is 17 - 0 - 14 - 2 = 1
// character long. The name must match in case.
std::string header_value(const std::string& headers, const std::string& name) {
    auto at = headers.find(name + ": ");
    if (at == std::string::npos)
        return {};
    auto end = headers.find("\r\n", at);
    return headers.substr(at + name.size() + 2, end - at - name.size() - 2);
}

// The tree has one file whose name needs escaping in a URL, one empty file, and a link inside the
// scope that points to a file outside it. Only the "scope" folder is allowed at the start.
class AssetServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(m_root.path() / "scope" / "sub dir" / "clip é.mp4", "0123456789");
        write_file(m_root.path() / "scope" / "empty.bin", "");
        write_file(m_root.path() / "outside" / "secret.txt", "secret");
        fs::create_symlink(m_root.path() / "outside" / "secret.txt",
                           m_root.path() / "scope" / "link.txt");
        m_scope->allow_directory(m_root.path() / "scope");
        m_server = AssetServer::start(m_scope).release_value();
    }

    std::string url(const fs::path& path) { return m_server->url_for(path); }

    // Members are destroyed in reverse order, so the server goes before the fixture's hold on the
    // scope and before the folder it serves from.
    TempFolder m_root;
    std::shared_ptr<AssetScope> m_scope = std::make_shared<AssetScope>();
    std::unique_ptr<AssetServer> m_server;
};

} // namespace

TEST_F(AssetServerTest, serves_single_byte_ranges_of_files_in_scope) {
    auto file = m_root.path() / "scope" / "sub dir" / "clip é.mp4";
    struct Case {
        std::string range;
        long status;
        std::string body;
        std::string content_range;
    };
    // The file has 10 bytes, at offsets 0 to 9. An end past the last byte is cut to it (8-100
    // gives 8-9) and a suffix longer than the file gives all of it (-50 gives 0-9), but a start at
    // 10 has no byte to give and is a 416.
    const Case cases[] = {
        {"", 200, "0123456789", ""},
        {"0-3", 206, "0123", "bytes 0-3/10"},
        {"4-", 206, "456789", "bytes 4-9/10"},
        {"-3", 206, "789", "bytes 7-9/10"},
        {"8-100", 206, "89", "bytes 8-9/10"},
        {"-50", 206, "0123456789", "bytes 0-9/10"},
        {"10-", 416, "", "bytes */10"},
        {"0-1,4-5", 200, "0123456789", ""}, // several ranges: the whole file
        {"abc", 200, "0123456789", ""},     // malformed: ignored
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        auto answer = http_request(url(file), c.range);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(header_value(answer.headers, "Content-Range"), c.content_range);
        if (c.status != 416) {
            EXPECT_EQ(header_value(answer.headers, "Content-Type"), "video/mp4");
        }
    }
    // With no body to compare, the length header shows that the range was applied: bytes 2 to 3
    // are two bytes, not ten.
    auto head = http_request(url(file), "2-3", true);
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(header_value(head.headers, "Content-Length"), "2");
    // An empty file has no byte 0, so even "0-" cannot be satisfied, while a plain request
    // succeeds with nothing in it.
    EXPECT_EQ(http_request(url(m_root.path() / "scope" / "empty.bin"), "0-").status, 416);
    EXPECT_EQ(http_request(url(m_root.path() / "scope" / "empty.bin")).status, 200);
}

TEST_F(AssetServerTest, refuses_paths_outside_the_scope_and_reports_missing_files) {
    auto base = m_server->base_url();
    struct Case {
        std::string url;
        long status;
    };
    // The 403 rows exist on disk but do not resolve to something inside the scope; the 404 rows
    // are allowed but are not a regular file there. The 400 rows are a relative path, a path with
    // a NUL byte added and an escape cut short. The last row removes 39 characters from the base
    // URL, the 32 of the token and the 7 of "/asset/", and puts a different token in their place.
    const Case cases[] = {
        {url(m_root.path() / "outside" / "secret.txt"), 403},
        {url(m_root.path() / "scope" / "link.txt"), 403}, // a link leading out of the scope
        {url(m_root.path() / "scope" / ".." / "outside" / "secret.txt"), 403},
        {url(m_root.path() / "scope"), 403}, // the folder itself is not inside it
        {url(m_root.path() / "scope" / "missing.jpg"), 404},
        {url(m_root.path() / "scope" / "sub dir"), 404}, // a folder is no file
        {base + "relative%2Fpath", 400},
        {base + url(m_root.path() / "scope" / "empty.bin").substr(base.size()) + "%00", 400},
        {base + "%2Ftmp%2", 400},
        {base.substr(0, base.size() - 39) + std::string(32, '0') + "/asset/" +
             url(m_root.path() / "scope" / "empty.bin").substr(base.size()),
         404}, // wrong token
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto answer = http_request(c.url);
        EXPECT_EQ(answer.status, c.status);
        // Checked beside the status, so that a refusal which still carried the file's content
        // would fail.
        EXPECT_EQ(answer.body.find("secret"), std::string::npos);
    }
    EXPECT_EQ(http_request(url(m_root.path() / "scope" / "empty.bin"), {}, false, "DELETE").status,
              405);
}

// The server keeps running between the two requests, so the change from 403 to 200 shows that it
// consults the shared scope for each request and holds no copy from its start.
TEST_F(AssetServerTest, a_folder_added_at_run_time_is_served) {
    auto file = m_root.path() / "outside" / "secret.txt";
    EXPECT_EQ(http_request(url(file)).status, 403);
    m_scope->allow_directory(m_root.path() / "outside");
    auto answer = http_request(url(file));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "secret");
}

namespace {

class AssetServerLimitsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(m_root / "a.txt", "abc");
        m_scope->allow_directory(m_root.path());
    }

    // Limits are fixed when a server starts, so each test, and each row of a table, starts its
    // own. Fields a caller does not name keep their defaults.
    std::unique_ptr<AssetServer> start(AssetServerLimits limits) {
        return AssetServer::start(m_scope, limits).release_value();
    }

    // The request line and headers of a kept GET of `url`.
    static std::string get_request(const std::string& url) {
        auto target = url.substr(url.find('/', std::string_view("http://").size()));
        return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    }

    TempFolder m_root;
    std::shared_ptr<AssetScope> m_scope = std::make_shared<AssetScope>();
};

} // namespace

TEST_F(AssetServerLimitsTest, idle_and_slow_connections_are_closed) {
    // The other time-out outlasts the client's 10 s wait: only the one under test can close.
    constexpr auto kShort = 200ms;
    constexpr auto kLong = 60s;
    enum class Sent { Nothing, HalfAHead, KeptRequest };
    struct Case {
        const char* what;
        AssetServerLimits limits;
        Sent sent;
        std::string answer;
    };
    const Case cases[] = {
        {"nothing sent", {.idle_timeout = kShort, .head_timeout = kLong}, Sent::Nothing, ""},
        {"a head that never ends",
         {.idle_timeout = kLong, .head_timeout = kShort},
         Sent::HalfAHead,
         ""},
        {"idle after an answer",
         {.idle_timeout = kShort, .head_timeout = kLong},
         Sent::KeptRequest,
         "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto server = start(c.limits);
        LoopbackConnection connection(server->port());
        ASSERT_GE(connection.fd(), 0);
        // The half head ends after a header line without the blank line that would complete it, so
        // the server is still waiting for more when the head time-out runs.
        std::string sent = c.sent == Sent::HalfAHead ? "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           : c.sent == Sent::KeptRequest
                               ? get_request(server->url_for(m_root / "a.txt"))
                               : "";
        ASSERT_TRUE(connection.send_text(sent));
        auto received = connection.read_until_closed();
        EXPECT_TRUE(received.closed);
        if (c.answer.empty()) {
            EXPECT_EQ(received.data, "");
        } else {
            // The answer promises keep-alive, so the close that follows it comes from the idle
            // time-out and not from the end of the request.
            EXPECT_TRUE(received.data.starts_with("HTTP/1.1 200 OK\r\n")) << received.data;
            EXPECT_NE(received.data.find("Connection: keep-alive\r\n"), std::string::npos);
            EXPECT_TRUE(received.data.ends_with("\r\n\r\n" + c.answer)) << received.data;
        }
    }
}

TEST_F(AssetServerLimitsTest, a_client_that_stops_reading_is_cut_off) {
    // Far more than the loopback buffers hold; sparse, so it costs no disk.
    constexpr off_t kSize = 64 << 20;
    auto file = m_root / "large.bin";
    {
        tessil::OwnedFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd.valid());
        // Extends the empty file to 64 MiB, 67108864 bytes, without writing data. The descriptor
        // is closed at the end of this block, before the server opens the file.
        ASSERT_EQ(::ftruncate(fd.get(), kSize), 0);
    }
    auto server = start({.write_timeout = 200ms});
    LoopbackConnection connection(server->port(), 64 * 1024);
    ASSERT_GE(connection.fd(), 0);
    ASSERT_TRUE(connection.send_text(get_request(server->url_for(file))));
    // Not reading, the client sees nothing of the server's close (its end of stream waits behind
    // the unsent body), so watch the server's side of the connection leave "established".
    auto client_port = connection.local_port();
    // Finds the server's row for this one client by its remote port. No row at all means that the
    // connection is completely gone, which also counts as closed.
    auto server_closed = [&] {
        for (const auto& row : loopback_sockets_on_port(server->port())) {
            if (row.remote_port == client_port)
                return row.state != kTcpEstablished;
        }
        return true;
    };
    EXPECT_TRUE(wait_until(server_closed, 60s));
    // Only now does the client read: it gets what was already buffered and then the end of the
    // stream.
    auto received = connection.read_until_closed();
    EXPECT_TRUE(received.closed);
    EXPECT_TRUE(received.data.starts_with("HTTP/1.1 200 OK\r\n"));
    // The received data includes the response head and is still shorter than the body alone, so
    // the transfer was cut off and did not simply finish.
    EXPECT_LT(received.data.size(), static_cast<size_t>(kSize));
}

TEST_F(AssetServerLimitsTest, at_the_cap_a_newcomer_takes_the_place_of_the_one_idle_longest) {
    // Two places and three connections: accepting the third must push out exactly one.
    auto server = start({.max_connections = 2});
    LoopbackConnection first(server->port());
    LoopbackConnection second(server->port());
    LoopbackConnection third(server->port());
    ASSERT_TRUE(first.fd() >= 0 && second.fd() >= 0 && third.fd() >= 0);
    // Accepted in the order they came: the first has waited longest and makes room.
    auto received = first.read_until_closed();
    EXPECT_TRUE(received.closed);
    EXPECT_EQ(received.data, "");

    auto url = server->url_for(m_root / "a.txt");
    ASSERT_TRUE(third.send_text(get_request(url)));
    // Ending the client's sending side lets the server close after its answer; otherwise
    // read_until_closed would wait for the default idle time-out.
    ASSERT_TRUE(::shutdown(third.fd(), SHUT_WR) == 0);
    received = third.read_until_closed();
    EXPECT_TRUE(received.data.ends_with("\r\n\r\nabc")) << received.data;

    { auto closing = std::move(second); }
    // `second` was moved into a block of its own and closed there, and the other two have ended
    // already. Reaching zero shows that the server gives up its side of each, and the request
    // after it shows that the places can be used again.
    EXPECT_TRUE(wait_until([&] { return server_held_connections(server->port()) == 0; }, 60s));
    auto answer = http_request(url);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "abc");
}

// A file on a disk that does not answer holds up its own requests only: the endpoint reads on
// the blocking pool, so even as many stalled reads as it has threads leave it answering.
// Mounting needs a private mount namespace, so the scenario runs in a fresh process.
TEST(AssetServerStall, stalled_file_reads_hold_up_no_other_request) {
    auto exe = fs::read_symlink("/proc/self/exe").string();
    // The child scenario is named DISABLED_ so that an ordinary run passes over it; the second
    // flag lets this run execute it.
    auto run = run_program({exe, "--gtest_filter=AssetServerStallChild.DISABLED_stalled_reads",
                            "--gtest_also_run_disabled_tests"});
    // The child's output also holds the test framework's own lines, so its result is taken from
    // the 7-character marker "RESULT " to the end of that line.
    auto at = run.output.find("RESULT ");
    ASSERT_NE(at, std::string::npos) << run.output;
    auto result = run.output.substr(at + 7, run.output.find('\n', at) - at - 7);
    // Without the right to mount there is nothing to test. This must come before the status and
    // text checks, which would report it as a failure.
    if (result.starts_with("skip: "))
        GTEST_SKIP() << result;
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(result, "quick 200 quick; stalled 200 0123456789; stalled 200 0123456789");
}

TEST(AssetServerStallChild, DISABLED_stalled_reads) {
    auto report = [](const std::string& text) {
        std::string line = "RESULT " + text + "\n";
        (void)!::write(STDOUT_FILENO, line.data(), line.size());
    };
    // A new mount namespace can still pass mounts on to the one it was copied from. Making the
    // whole tree private stops that, so the slow disk stays invisible outside this process.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return report(fmt::format("skip: no private mount namespace: {}", std::strerror(errno)));
    TempFolder root;
    write_file(root / "quick.txt", "quick");
    fs::create_directory(root / "slow");
    auto disk = StalledFileSystem::mount(root / "slow", "stalled.bin", "0123456789");
    if (disk.is_error())
        return report("skip: " + disk.error().text());
    auto scope = std::make_shared<AssetScope>();
    scope->allow_directory(root.path());
    auto server = AssetServer::start(scope).release_value();
    // The endpoint has two threads: one stalled read for each.
    std::vector<std::future<HttpAnswer>> stalled;
    auto stalled_url = server->url_for(root / "slow" / "stalled.bin");
    for (int i = 0; i < 2; ++i)
        stalled.push_back(
            std::async(std::launch::async, [&] { return http_request(stalled_url); }));
    // Whatever happens, the reads are let go before the requests and the endpoint end.
    struct Release {
        StalledFileSystem& disk;
        // Declared after `stalled`, so it is destroyed first. A future from std::async waits for
        // its task in its destructor, and on an early return that task would still be stuck on a
        // held read.
        ~Release() { disk.release(); }
    } release{*disk.value()};
    // The quick request proves something only once both reads are held; sent earlier, it could be
    // answered by a thread that was not yet blocked.
    if (!wait_until([&] { return disk.value()->held_reads() == 2; }, 60s))
        return report(fmt::format("{} reads arrived", disk.value()->held_reads()));
    // Must finish before the release below, otherwise the stalled requests would no longer be
    // occupying their threads.
    auto quick = http_request(server->url_for(root / "quick.txt"));
    disk.value()->release();
    std::string text = fmt::format("quick {} {}", quick.status, quick.body);
    for (auto& answer : stalled) {
        auto got = answer.get();
        text += fmt::format("; stalled {} {}", got.status, got.body);
    }
    report(text);
}

namespace {

// A photo of `width` x `height` with a gradient, so that its JPEG is not trivially small.
vips::VImage gradient_photo(int width, int height) {
    start_image_libraries();
    // Each pixel of this image holds its own coordinates, x in band 0 and y in band 1.
    vips::VImage xy = vips::VImage::xyz(width, height);
    // Scales the coordinate to the range of a byte: at width 300 the factor is 0.85 and the last
    // column, 299, becomes 254.15. Nothing exceeds 255, so the cast below clips nothing.
    vips::VImage x = xy.extract_band(0) * (255.0 / width);
    vips::VImage y = xy.extract_band(1) * (255.0 / height);
    // The third band is the mean of the other two. A computed image carries no colour meaning of
    // its own, so it is tagged as sRGB before it is saved.
    return x.bandjoin({y, (x + y) / 2})
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// A fatal assertion ends only this function, so a helper that calls it goes on and returns its
// path even when the tool failed; the failure is recorded all the same.
void run_tool(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// The endpoint with the program's own photo conversion; `conversions` counts its runs.
class ConvertedAssetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Only "photos" is allowed. The cache lies outside it, so a client asks for the photo's
        // own path and receives the copy through that.
        m_scope->allow_directory(m_root / "photos");
        fs::create_directories(m_root / "photos");
        auto converted = std::make_shared<ConvertedAssets>(
            AssetConverter{
                .converts = [](const fs::path& path) { return needs_display_jpeg(path); },
                .convert =
                    [this](const fs::path& path) {
                        // Counted before the conversion, so an attempt that fails counts as well.
                        // The counter is atomic because the server's threads raise it while the
                        // test reads it.
                        ++m_conversions;
                        return display_jpeg(path);
                    },
                .extension = ".jpg",
            },
            cache());
        m_server = AssetServer::start(m_scope, {}, converted).release_value();
    }

    fs::path cache() const { return m_root / "data" / kConvertedAssetsFolder; }
    std::string url(const fs::path& path) { return m_server->url_for(path); }

    // Writes the pixels as given and records the orientation as a tag only, so the stored size
    // stays width by height. A second call with the same name replaces the file.
    fs::path make_tiff(const std::string& name, int width, int height, int orientation) {
        const fs::path path = m_root / "photos" / name;
        gradient_photo(width, height).tiffsave(path.c_str());
        if (orientation != 1)
            run_tool(fmt::format("exiftool -q -overwrite_original -Orientation={} -n '{}'",
                                 orientation, path.string()));
        return path;
    }

    // Goes through a PNG because heif-enc takes an image file as input. The PNG is left outside
    // "photos", where the server does not serve it.
    fs::path make_heic(const std::string& name, int width, int height) {
        const fs::path png = m_root / (name + ".png");
        const fs::path heic = m_root / "photos" / name;
        gradient_photo(width, height).pngsave(png.c_str());
        run_tool(fmt::format("heif-enc -q 60 '{}' -o '{}'", png.string(), heic.string()));
        return heic;
    }

    // The size of a JPEG answer's picture.
    static std::pair<int, int> jpeg_size(const HttpAnswer& answer) {
        EXPECT_EQ(header_value(answer.headers, "Content-Type"), "image/jpeg");
        // Decodes the body itself, so the size is that of the picture delivered and not something
        // the headers claim.
        auto image = vips::VImage::new_from_buffer(answer.body.data(), answer.body.size(), "");
        return {image.width(), image.height()};
    }

    TempFolder m_root;
    std::shared_ptr<AssetScope> m_scope = std::make_shared<AssetScope>();
    std::unique_ptr<AssetServer> m_server;
    std::atomic<int> m_conversions{0};
};

} // namespace

TEST_F(ConvertedAssetTest, heic_and_tiff_are_answered_as_upright_jpegs_converted_once) {
    struct Case {
        fs::path path;
        std::pair<int, int> size;
    };
    // Orientation 6 means that the picture must be turned a quarter to stand upright, so 300 x 200
    // has to arrive as 200 x 300. Both files are made before the loop, but neither is converted
    // until it is requested.
    const Case cases[] = {
        {make_heic("phone photo.heic", 320, 240), {320, 240}},
        {make_tiff("scan.tiff", 300, 200, 6), {200, 300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        const int before = m_conversions;
        auto first = http_request(url(c.path));
        ASSERT_EQ(first.status, 200);
        EXPECT_EQ(jpeg_size(first), c.size);
        EXPECT_EQ(header_value(first.headers, "Content-Length"), std::to_string(first.body.size()));

        // The copy in the cache is what a second request gets; nothing is converted again.
        const auto copies = names_in(cache());
        // The cache gains one copy for each photo: `before` is 0 for the first row and 1 for the
        // second, so 1 and then 2 names are expected.
        ASSERT_EQ(copies.size(), static_cast<size_t>(before + 1));
        const auto made = fs::last_write_time(cache() / copies.back());
        auto second = http_request(url(c.path));
        EXPECT_EQ(second.status, 200);
        EXPECT_EQ(second.body, first.body);
        EXPECT_EQ(m_conversions, before + 1);
        EXPECT_EQ(names_in(cache()), copies);
        // An unchanged time rules out a copy that was written again with the same bytes, which
        // comparing names and bodies would miss.
        EXPECT_EQ(fs::last_write_time(cache() / copies.back()), made);
    }
}

TEST_F(ConvertedAssetTest, a_changed_photo_is_converted_again) {
    const fs::path path = make_tiff("edited.tif", 300, 200, 1);
    EXPECT_EQ(jpeg_size(http_request(url(path))), std::make_pair(300, 200));
    // Cropped in place; the new modification time alone could fall within the same second.
    make_tiff("edited.tif", 150, 100, 1);
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
    auto answer = http_request(url(path));
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(jpeg_size(answer), std::make_pair(150, 100));
    // One conversion for each version of the file: the old copy was not reused for the new
    // content.
    EXPECT_EQ(m_conversions, 2);
}

TEST_F(ConvertedAssetTest, ranges_apply_to_the_converted_copy) {
    const fs::path path = make_heic("burst.heic", 400, 300);
    auto whole = http_request(url(path));
    ASSERT_EQ(whole.status, 200);
    // The size of a JPEG depends on the encoder, so the expected parts are cut from the whole
    // answer instead of being written down.
    const size_t size = whole.body.size();
    struct Case {
        std::string range;
        std::string body;
        std::string content_range;
    };
    const Case cases[] = {
        {"0-99", whole.body.substr(0, 100), fmt::format("bytes 0-99/{}", size)},
        {"100-", whole.body.substr(100), fmt::format("bytes 100-{}/{}", size - 1, size)},
        {"-10", whole.body.substr(size - 10),
         fmt::format("bytes {}-{}/{}", size - 10, size - 1, size)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        auto part = http_request(url(path), c.range);
        EXPECT_EQ(part.status, 206);
        EXPECT_EQ(part.body, c.body);
        EXPECT_EQ(header_value(part.headers, "Content-Range"), c.content_range);
        EXPECT_EQ(header_value(part.headers, "Content-Type"), "image/jpeg");
    }
    // The last byte is at size - 1, so a range that starts at `size` is just past the end of the
    // copy, whatever the size of the HEIC itself.
    EXPECT_EQ(http_request(url(path), fmt::format("{}-", size)).status, 416);
    // Five requests were made, and the four after the first, including the refused one, used the
    // same copy.
    EXPECT_EQ(m_conversions, 1);
}

TEST_F(ConvertedAssetTest, simultaneous_requests_share_one_conversion) {
    const fs::path path = make_heic("shared.heic", 640, 480);
    std::vector<std::future<HttpAnswer>> answers;
    // The requests start on threads of their own and may overlap or not. One that arrives late
    // finds the cached copy, so a single conversion is expected either way.
    for (int i = 0; i < 4; ++i)
        answers.push_back(std::async(std::launch::async, [&] { return http_request(url(path)); }));
    std::string first;
    for (auto& answer : answers) {
        HttpAnswer got = answer.get();
        EXPECT_EQ(got.status, 200);
        // The first answer becomes the reference for the other three.
        if (first.empty())
            first = got.body;
        EXPECT_EQ(got.body, first);
    }
    EXPECT_EQ(m_conversions, 1);
    EXPECT_EQ(names_in(cache()).size(), 1u);
}

TEST_F(ConvertedAssetTest, photos_that_cannot_be_converted_get_415_and_leave_nothing) {
    const fs::path tiff = make_tiff("whole.tif", 120, 80, 1);
    const std::string bytes = read_file(tiff);
    // Keeps the first third of a valid TIFF, so it starts like a real one and then breaks off; the
    // noise files have only a photo's extension.
    write_file(m_root / "photos" / "cut.tif", bytes.substr(0, bytes.size() / 3));
    write_file(m_root / "photos" / "noise.heic", std::string(5000, 'n'));
    write_file(m_root / "photos" / "noise.nef", std::string(5000, 'n'));
    for (const char* name : {"cut.tif", "noise.heic", "noise.nef"}) {
        SCOPED_TRACE(name);
        auto answer = http_request(url(m_root / "photos" / name));
        EXPECT_EQ(answer.status, 415);
        EXPECT_TRUE(answer.body.empty());
    }
    // Either state is accepted: no cache folder, or one without even a partial copy in it.
    EXPECT_TRUE(!fs::exists(cache()) || names_in(cache()).empty());
}

TEST_F(ConvertedAssetTest, jpeg_and_png_pass_through_unchanged) {
    const fs::path jpeg = m_root / "photos" / "camera.jpg";
    const fs::path png = m_root / "photos" / "screen.png";
    gradient_photo(64, 48).jpegsave(jpeg.c_str());
    gradient_photo(64, 48).pngsave(png.c_str());
    const std::pair<fs::path, std::string> cases[] = {{jpeg, "image/jpeg"}, {png, "image/png"}};
    for (const auto& [path, type] : cases) {
        auto answer = http_request(url(path));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, read_file(path));
        EXPECT_EQ(header_value(answer.headers, "Content-Type"), type);
    }
    EXPECT_EQ(m_conversions, 0);
    // The cache folder is not created until a photo needs converting.
    EXPECT_FALSE(fs::exists(cache()));
}
