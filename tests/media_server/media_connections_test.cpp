/*
 * Tests how the media server treats its connections over real loopback sockets: reuse and
 * pipelining, resets, files that shrink while being sent, and floods of idle clients. Most tests
 * write a file into the scanned folder, request it with byte ranges and compare the bytes
 * returned, while ffprobe and a Chromium script act as real players. The last test starts a server
 * of its own, so that it can abort the accept task and watch what is reported.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "media_test_support.h"
#include "platform/descriptor_limit.h"
#include "support/child_process.h"
#include "support/idle_flood.h"
#include "support/loopback_http_server.h"
#include "support/test_media.h"
#include "tessil/json.h"
#include "tessil/text.h"

namespace fs = std::filesystem;
using namespace pairwick;
using namespace pairwick::testing;
using namespace std::chrono_literals;

namespace {

class MediaConnectionsTest : public MediaServerFixture, public ::testing::Test {};

} // namespace

// Ranges include both ends: 0-1 gives "01", and the open-ended 8- gives "89" from the ten-byte
// file. The bad request in the middle gets a 400 but must not end the connection, or the third
// answer would be lost.
TEST_F(MediaConnectionsTest, a_kept_connection_answers_pipelined_requests_in_order) {
    auto clip = scan_dir() / "clip.mp4";
    write_file(clip, "0123456789");
    RawHttpClient client(server().port());
    auto target = vfile_target(clip);
    // Three requests in one write: the answers come back one after another, in order.
    ASSERT_TRUE(client.send(request_text(target, {"Range: bytes=0-1"}) +
                            request_text(token_path() + "/nothing") +
                            request_text(target, {"Range: bytes=8-"})));
    auto first = client.read_reply();
    auto second = client.read_reply();
    auto third = client.read_reply();
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->body, "01");
    EXPECT_EQ(second->status, 400);
    EXPECT_EQ(third->body, "89");
    EXPECT_EQ(first->header("Connection"), "keep-alive");
    // The same connection carries a later request.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(client.send(request_text(target, {"Range: bytes=4-4"})));
    auto later = client.read_reply();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->body, "4");
    // Asked to close, it answers and closes.
    ASSERT_TRUE(client.send(request_text(target, {"Range: bytes=5-5", "Connection: close"})));
    auto last = client.read_reply();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->body, "5");
    char byte;
    // A result of 0 is an orderly close by the server; a reset would give -1.
    EXPECT_EQ(::recv(client.fd(), &byte, 1, 0), 0);
}

TEST_F(MediaConnectionsTest, a_client_that_resets_mid_body_disturbs_no_other_connection) {
    auto big = scan_dir() / "big.mp4";
    // 32 MiB is meant to be more than the sockets buffer, so the server is still sending when the
    // client goes away.
    write_file(big, std::string(32 * 1024 * 1024, 'v'));
    auto target = vfile_target(big);
    // This connection is opened and used before any reset, then used again after each one, to show
    // that it survives its neighbours.
    RawHttpClient steady(server().port());
    ASSERT_TRUE(steady.send(request_text(target, {"Range: bytes=0-3"})));
    ASSERT_TRUE(steady.read_reply());
    for (int round = 0; round < 3; ++round) {
        // Kept in a unique_ptr so that the socket can be closed at a chosen point within the
        // round.
        auto resetting = std::make_unique<LoopbackConnection>(server().port());
        ASSERT_TRUE(resetting->send_text(request_text(target)));
        char buffer[4096];
        // Having 4096 bytes in hand proves that the answer is under way before the reset.
        ASSERT_GT(::recv(resetting->fd(), buffer, sizeof buffer, MSG_WAITALL), 0);
        // Closing with unread data and a zero linger sends a reset.
        linger reset{1, 0};
        ::setsockopt(resetting->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        resetting.reset();
        ASSERT_TRUE(steady.send(request_text(target, {"Range: bytes=10-13"})));
        auto reply = steady.read_reply();
        ASSERT_TRUE(reply) << round;
        EXPECT_EQ(reply->body, "vvvv");
    }
    // A suffix range: the last two bytes of the file.
    EXPECT_EQ(get(target, {"Range: bytes=-2"}).body, "vv");
}

TEST_F(MediaConnectionsTest, ffprobe_reads_a_playlist_placed_in_the_hls_cache) {
    auto stream_dir = data_dir() / "nx_hls_cache" / (std::string(64, 'a') + "_480");
    fs::create_directories(stream_dir);
    // Four seconds at 25 frames per second with a key frame every 25 frames lets the stream be cut
    // into one-second segments. List size 0 keeps every segment in the playlist; a shortened list
    // would make ffprobe report less than 4 seconds.
    run_ffmpeg_tool({"-f", "lavfi", "-i", "testsrc2=size=320x240:duration=4:rate=25", "-c:v",
                     "libx264", "-preset", "ultrafast", "-g", "25", "-f", "hls", "-hls_time", "1",
                     "-hls_list_size", "0", (stream_dir / "stream.m3u8").string()});
    write_file(stream_dir / ".meta", "{}");
    auto url = server().base_url() + "/hls/" + stream_dir.filename().string() + "/stream.m3u8";
    auto probe = run_program({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                              "format=duration:stream=codec_name,width", "-of",
                              "default=noprint_wrappers=1", url});
    ASSERT_EQ(probe.status, 0) << probe.output;
    EXPECT_NE(probe.output.find("codec_name=h264"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("width=320"), std::string::npos) << probe.output;
    auto at = probe.output.find("duration=");
    ASSERT_NE(at, std::string::npos) << probe.output;
    // "duration=" is 9 characters long, so the number starts at at + 9, and stod stops at the end
    // of the line.
    EXPECT_NEAR(std::stod(probe.output.substr(at + 9)), 4.0, 0.5);
    // Playing the stream must leave nothing in the log.
    EXPECT_EQ(take_log_events(), std::vector<std::string>{});
}

TEST_F(MediaConnectionsTest, chromium_plays_and_seeks_a_vfile_video_from_another_origin) {
    auto clip = scan_dir() / "clip.mp4";
    make_test_video(clip.string(), "testsrc2=size=320x240:rate=25", 6);
    // The whole path is encoded as one URL component, so its slashes do not split the route.
    auto url = server().base_url() + "/vfile/" + tessil::percent_encode_component(clip.string());
    // The page comes from another server on loopback: another origin of the same address space.
    test::LoopbackHttpServer page_server([](const test::HttpRequest&) {
        return test::HttpResponse{.headers = {{"Content-Type", "text/html"}},
                                  .body = "<!doctype html><body></body>"};
    });
    auto run = run_program({"/usr/bin/node",
                            PAIRWICK_SOURCE_DIR "/tests/media_server/chromium/play_and_seek.mjs",
                            PAIRWICK_SOURCE_DIR "/web/node_modules/playwright-core",
                            page_server.base_url() + "/", url});
    ASSERT_EQ(run.status, 0) << run.output;
    // Parsing starts at the last opening brace, which skips any output printed before the result;
    // the script's result must therefore be a flat object. With exceptions off, bad text gives a
    // discarded value, which the next check catches.
    auto outcome = tessil::Json::parse(run.output.substr(run.output.rfind('{')), nullptr, false);
    ASSERT_TRUE(outcome.is_object()) << run.output;
    ASSERT_TRUE(outcome.contains("playedTo")) << run.output;
    EXPECT_NEAR(outcome["duration"].get<double>(), 6.0, 0.2);
    // The seek must land past second 4 of a 6-second clip, and playback must then move on from
    // there, not merely stop at the new position.
    EXPECT_GT(outcome["seekedTo"].get<double>(), 4.0);
    EXPECT_GT(outcome["playedTo"].get<double>(), outcome["seekedTo"].get<double>());
    EXPECT_EQ(take_log_events(), std::vector<std::string>{});
}

TEST_F(MediaConnectionsTest, a_file_that_shrinks_mid_body_closes_its_connection) {
    auto big = scan_dir() / "shrinking.mp4";
    constexpr size_t kSize = 32 * 1024 * 1024;
    write_file(big, std::string(kSize, 's'));
    LoopbackConnection connection(server().port());
    ASSERT_TRUE(connection.send_text(request_text(vfile_target(big))));
    // The answer has begun and stalls on the unread socket; the file then loses its content.
    char head[256];
    ASSERT_GT(::recv(connection.fd(), head, sizeof head, MSG_WAITALL), 0);
    // Gives the server time to fill the socket buffers and block partway through the body.
    std::this_thread::sleep_for(300ms);
    fs::resize_file(big, 0);
    // The full length can no longer be delivered, so closing is how the client learns that the
    // body was cut short.
    auto received = connection.read_until_closed();
    EXPECT_TRUE(received.closed);
    // The 256 bytes read earlier are added back. Even with the headers counted, the total must
    // stay below the file size.
    EXPECT_LT(received.data.size() + sizeof head, kSize);
}

// Idle connections never hold the places a player needs: at the cap the one idle longest makes
// room, so every range request made during a flood far over the cap is answered.
TEST_F(MediaConnectionsTest, range_requests_are_answered_under_two_thousand_idle_connections) {
    // The flood keeps 2000 sockets open at once, so the descriptor limit is raised first.
    ASSERT_FALSE(raise_descriptor_limit().is_error());
    auto clip = scan_dir() / "clip.mp4";
    write_file(clip, "0123456789");
    // The connections stay open until this variable goes out of scope, so the requests below
    // compete with the whole flood.
    auto flood = open_idle_connections(server().port(), 2000);
    ASSERT_EQ(flood.size(), 2000u);

    auto replies = request_on_fresh_connections(
        server().port(), request_text(vfile_target(clip), {"Range: bytes=2-5"}), 20);
    for (size_t i = 0; i < replies.size(); ++i) {
        ASSERT_TRUE(replies[i].has_value()) << "request " << i << " got no answer";
        EXPECT_EQ(replies[i]->status, 206) << i;
        // Bytes 2 to 5 inclusive, sent as a partial answer with status 206.
        EXPECT_EQ(replies[i]->body, "2345") << i;
    }
}

// The process's server runs its accept loop under the task supervisor: when that task fails,
// the recent actions say so, the listener closes with it and nothing starts it again.
TEST(ProcessMediaServer, a_failed_accept_loop_is_recorded_and_stays_down) {
    TempFolder root;
    // Guards lines and accept_task, which the two callbacks below fill in. Each callback notifies
    // after its change, so the waits further down wake up.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::shared_ptr<tessil::detail::JoinState<void>> accept_task;
    std::string address;
    auto started = start_media_server(
        {root / "data", root / "tmp"}, [] { return std::optional<MediaAccess>(); }, &address,
        [&](std::string line) {
            std::lock_guard lock(mutex);
            lines.push_back(std::move(line));
            changed.notify_all();
        },
        [&](tessil::JoinHandle<void>& handle) {
            std::lock_guard lock(mutex);
            accept_task = handle.state();
            changed.notify_all();
        });
    ASSERT_FALSE(started.is_error()) << started.error().text();
    // The port is the number after the last colon of the reported address.
    const auto port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));

    RawHttpClient client(port);
    // A 403 for a wrong token shows that the loop is accepting connections before it is aborted.
    ASSERT_TRUE(client.send(request_text("/not-the-token/x")));
    auto reply = client.read_reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 403);

    std::unique_lock lock(mutex);
    // The handle may be handed over after start_media_server has returned, so the test waits for
    // it. Waiting releases the mutex, which the callbacks need.
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return accept_task != nullptr; }));
    // Nothing has been logged so far, so the line that follows comes from the abort.
    EXPECT_TRUE(lines.empty());
    // The runtime cancels a task this way when it shuts down.
    accept_task->request_abort();
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return !lines.empty(); }));
    // The whole list is compared, so a second line would fail the test as well.
    EXPECT_EQ(lines, std::vector<std::string>{fmt::format(
                         "задача «HLS-сервер» упала: task {} was cancelled", accept_task->id())});
    // Released before connecting, so that a late callback would not block on the mutex.
    lock.unlock();
    // A descriptor of -1 means that the connection failed: the port is no longer being listened
    // on.
    EXPECT_EQ(LoopbackConnection(port).fd(), -1);
}
