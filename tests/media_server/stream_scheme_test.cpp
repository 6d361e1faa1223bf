/*
 * Calls the stream handler directly with a URI and an optional range, and checks the status,
 * headers and body it returns. The folders, catalogue and access rules come from the shared
 * fixture, but the HTTP server it starts is not asked. Reads take a slot from one shared set, so a
 * test that takes slots itself must give back every one, or later reads in the same process would
 * wait.
 */
#include <gtest/gtest.h>

#include <future>

#include "media_server/stream_scheme.h"
#include "media_test_support.h"
#include "tessil/text.h"

namespace fs = std::filesystem;
using namespace pairwick;
using namespace pairwick::testing;
using namespace std::chrono_literals;

namespace {

class StreamSchemeTest : public MediaServerFixture, public ::testing::Test {
  protected:
    StreamAnswer read(const fs::path& path, std::optional<std::string> range = std::nullopt,
                      std::string_view prefix = "stream://localhost/") {
        return serve_stream_request(
            folders(), access(),
            {std::string(prefix) + tessil::percent_encode_component(path.string()), range});
    }
};

// The name must match in case as well, and an absent header gives an empty string.
std::string header(const StreamAnswer& answer, std::string_view name) {
    for (auto& [key, value] : answer.headers) {
        if (key == name)
            return value;
    }
    return {};
}

} // namespace

TEST_F(StreamSchemeTest, every_answer_is_one_bounded_window) {
    constexpr uint64_t kMiB = 1024 * 1024;
    write_file(scan_dir() / "ten.mp4", std::string(10 * kMiB, 'a'));
    write_file(scan_dir() / "forty.mp4", std::string(40 * kMiB, 'b'));
    write_file(scan_dir() / "hundred.mp3", std::string(100, 'c'));
    write_file(scan_dir() / "fifty.bin", std::string(50, 'd'));
    struct Case {
        std::string name;
        std::optional<std::string> range;
        std::string content_range;
    };
    // A missing or unreadable range gets at most the first 4 MiB, so the last index is 4194303. An
    // open range gets at most 16 MiB: all of ten.mp4, but for forty.mp4 1000 + 16777216 - 1 =
    // 16778215. A start past the end moves to the last byte, 49 of 50. The status is 206 even when
    // no range was sent.
    const Case cases[] = {
        {"ten.mp4", std::nullopt, "bytes 0-4194303/10485760"},
        {"ten.mp4", "bytes=0-", "bytes 0-10485759/10485760"},
        {"ten.mp4", "bytes=junk", "bytes 0-4194303/10485760"},
        {"forty.mp4", "bytes=1000-", "bytes 1000-16778215/41943040"},
        {"hundred.mp3", std::nullopt, "bytes 0-99/100"},
        {"fifty.bin", "bytes=100-200", "bytes 49-49/50"},
    };
    for (const auto& c : cases) {
        auto answer = read(scan_dir() / c.name, c.range);
        EXPECT_EQ(answer.status, 206) << c.name;
        EXPECT_EQ(header(answer, "Content-Range"), c.content_range) << c.name;
        EXPECT_EQ(header(answer, "Content-Length"), std::to_string(answer.body.size()));
        EXPECT_EQ(answer.headers.size(), 4u) << "no CORS or other header";
    }
    EXPECT_EQ(header(read(scan_dir() / "hundred.mp3"), "Content-Type"), "audio/mpeg");
    // Every leading "/" is dropped.
    auto doubled = read(scan_dir() / "hundred.mp3", std::nullopt, "stream://localhost//");
    EXPECT_EQ(doubled.status, 206);
    EXPECT_EQ(doubled.body, std::vector<uint8_t>(100, 'c'));
}

TEST_F(StreamSchemeTest, refusals_are_bare_statuses) {
    write_file(outside_dir() / "secret.mp4", "secret");
    write_file(scan_dir() / "empty.mp4", "");
    struct Case {
        std::string uri;
        int status;
    };
    const Case cases[] = {
        {"stream://localhost/%FF", 400},
        {"stream://localhost/%2Fa%00b", 400},
        {"stream://localhost/" +
             tessil::percent_encode_component((outside_dir() / "secret.mp4").string()),
         403},
        {"stream://localhost/" +
             tessil::percent_encode_component((scan_dir() / "empty.mp4").string()),
         404},
        // A poster frame may not exist yet: allowed by name, then missing.
        {"stream://localhost/" +
             tessil::percent_encode_component((temp_dir() / "nx_poster_x.jpg").string()),
         404},
    };
    for (const auto& c : cases) {
        auto answer = serve_stream_request(folders(), access(), {c.uri, std::nullopt});
        EXPECT_EQ(answer.status, c.status) << c.uri;
        EXPECT_TRUE(answer.headers.empty());
        EXPECT_TRUE(answer.body.empty());
    }
    EXPECT_FALSE(fs::exists(temp_dir() / "nx_http.log"));
    // No slot may stay taken, whichever step turned the request down.
    EXPECT_EQ(StreamReadSlots::shared().available(), StreamReadSlots::kSlots);
}

TEST_F(StreamSchemeTest, a_catalogued_file_swapped_for_a_link_out_of_the_roots_is_refused) {
    write_file(outside_dir() / "hostname", "host");
    auto photo = scan_dir() / "photo.jpg";
    write_file(photo, "photo");
    add_catalogue_row(photo);
    // The photo is read once as a real file, so the later 403 can come only from the swap.
    ASSERT_EQ(read(photo).status, 206);
    fs::remove(photo);
    fs::create_symlink(outside_dir() / "hostname", photo);
    auto answer = read(photo);
    EXPECT_EQ(answer.status, 403);
    EXPECT_TRUE(answer.body.empty());
}

TEST_F(StreamSchemeTest, a_fifth_concurrent_read_waits_for_a_slot) {
    write_file(scan_dir() / "clip.mp4", "0123456789");
    auto& slots = StreamReadSlots::shared();
    // With every slot taken here, the read started next has to wait.
    for (int i = 0; i < StreamReadSlots::kSlots; ++i)
        slots.acquire();
    auto fifth = std::async(std::launch::async, [&] { return read(scan_dir() / "clip.mp4"); });
    // Still waiting after 300 ms is taken as blocked. The 60 seconds below are only an upper
    // bound, so that a read that never gets its slot fails the test.
    EXPECT_EQ(fifth.wait_for(300ms), std::future_status::timeout);
    slots.release();
    ASSERT_EQ(fifth.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(fifth.get().status, 206);
    // Starts at 1 because one slot was already given back above, and the waiting read has returned
    // the one it used.
    for (int i = 1; i < StreamReadSlots::kSlots; ++i)
        slots.release();
    EXPECT_EQ(slots.available(), StreamReadSlots::kSlots);
}
