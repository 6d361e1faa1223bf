#include <gtest/gtest.h>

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

} // namespace
