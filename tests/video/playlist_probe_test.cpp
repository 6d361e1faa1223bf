#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/temp_folder.h"
#include "tessil/runtime.h"
#include "video/playlist_probe.h"

using namespace pairwick;
using namespace pairwick::testing;

namespace {

struct PlaylistCase {
    const char* text;
    double seconds;
    bool has_segment;
};

class PlaylistProbe : public ::testing::TestWithParam<PlaylistCase> {};

TEST_P(PlaylistProbe, duration_and_first_segment) {
    TempFolder folder;
    auto playlist = folder / "index.m3u8";
    write_file(playlist, GetParam().text);
    EXPECT_DOUBLE_EQ(playlist_duration(playlist), GetParam().seconds);
    EXPECT_EQ(tessil::block_on(playlist_has_segment(playlist)), GetParam().has_segment);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlaylistProbe,
    ::testing::Values(
        PlaylistCase{"#EXTM3U\n#EXTINF:2.0,\na.ts\n#EXTINF:2,\nb.ts\n#EXTINF:2.000000,\nc.ts\n"
                     "#EXTINF:1.5,\nd.ts\n",
                     7.5, true},
        // Carriage returns, no comma, a title after the comma.
        PlaylistCase{"#EXTINF:3\r\na.ts\r\n#EXTINF:0.25,title\r\nb.ts\r\n", 3.25, true},
        // Nothing, letters or blanks before the comma add nothing.
        PlaylistCase{"#EXTINF:,\n#EXTINF:abc,\n#EXTINF: 2,\n#EXTINF:2s,\n#EXTINF:4,\n", 4, true},
        // A mention in a comment counts as a segment but lists no time.
        PlaylistCase{"#EXTM3U\n# waiting for EXTINF\n", 0, true},
        PlaylistCase{"#EXTM3U\n#EXT-X-TARGETDURATION:2\n", 0, false},
        PlaylistCase{"#EXTINF:1,тест 🎬\n", 1, true},
        // Not UTF-8 (a stray byte, an overlong form, a cut sequence): neither time nor segment.
        PlaylistCase{"#EXTINF:2,\n\xff\xfe\n", 0, false},
        PlaylistCase{"#EXTINF:2,\xc0\xaf\n", 0, false},
        PlaylistCase{"#EXTINF:2,\xe2\x82", 0, false}));

TEST(PlaylistProbeFile, missing_file_has_no_segment_and_no_time) {
    TempFolder folder;
    EXPECT_EQ(playlist_duration(folder / "absent.m3u8"), 0);
    EXPECT_FALSE(tessil::block_on(playlist_has_segment(folder / "absent.m3u8")));
    // A folder is not a readable playlist either.
    EXPECT_FALSE(tessil::block_on(playlist_has_segment(folder.path())));
}

double seconds_of_pause(PlaylistWatch& watch, std::chrono::milliseconds length) {
    const auto start = std::chrono::steady_clock::now();
    tessil::block_on(watch.pause(length));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(PlaylistWatch, a_pause_ends_when_the_encoder_writes_and_lasts_its_length_otherwise) {
    TempFolder folder;
    const auto playlist = folder / "stream.m3u8";
    PlaylistWatch watch(playlist);
    // A write before the pause, as the encoder may make while the playlist is read, counts.
    write_file(folder / "stream0.ts", "segment");
    EXPECT_LT(seconds_of_pause(watch, std::chrono::seconds(60)), 30);
    // Written and renamed into place, as the encoder replaces its playlist.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        write_file(folder / "stream.m3u8.tmp", "#EXTINF:2,\nstream0.ts\n");
        std::filesystem::rename(folder / "stream.m3u8.tmp", playlist);
    });
    EXPECT_LT(seconds_of_pause(watch, std::chrono::seconds(60)), 30);
    writer.join();
    // Once the events so far are taken, nothing is left to end a pause early.
    tessil::block_on(watch.pause(std::chrono::milliseconds(0)));
    EXPECT_GE(seconds_of_pause(watch, std::chrono::milliseconds(300)), 0.29);

    // Without its folder a watch pauses for the length.
    PlaylistWatch unwatched(folder / "absent" / "stream.m3u8");
    EXPECT_GE(seconds_of_pause(unwatched, std::chrono::milliseconds(300)), 0.29);
}

} // namespace
