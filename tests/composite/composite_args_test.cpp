/*
 * Pins down the ffmpeg argument lists for composite streams and the handling of their cache keys.
 * No ffmpeg is started: the lists are built from small inputs and their flags and filter graphs
 * compared as text. The full encode and the remux over a cached video are covered, then the rule
 * for which keys differ just in mask and colour, and the order in which keys are capped.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "composite/composite_encoder.h"
#include "composite/composite_stop.h"
#include "composite/composite_stream.h"

namespace pairwick {
namespace {

// Gives the argument after the first occurrence of the flag, so "-i" means the first input. An
// absent flag and a flag at the very end both give an empty string.
std::string value_after(const std::vector<std::string>& args, std::string_view flag) {
    auto found = std::find(args.begin(), args.end(), flag);
    return found == args.end() || found + 1 == args.end() ? std::string() : *(found + 1);
}

// The unequal durations are deliberate: the shorter cell has to be held on its last frame until
// the longer one ends.
CompositeEncodeInputs two_cells() {
    CompositeEncodeInputs in;
    in.paths = {"/v/a.mp4", "/v/b.mp4"};
    in.output_playlist = "/cache/m/stream.m3u8";
    in.cols = 2;
    in.cell_h = 480;
    in.widths = {854, 854};
    in.durations = {10, 6.75};
    in.fill = "0xa1b2c3";
    return in;
}

TEST(CompositeArgs, a_full_encode_stacks_the_cells_and_bounds_the_output) {
    std::vector<std::string> args = build_composite_ffmpeg_args(two_cells());
    EXPECT_EQ(std::count(args.begin(), args.end(), "-ss"), 0);
    EXPECT_EQ(value_after(args, "-i"), "file:/v/a.mp4");
    // The second cell is cloned for 10 - 6.75 = 3.250 seconds; the first is the longest and needs
    // no padding. It starts at x = 870, which is the width 854 plus a gap of 16.
    EXPECT_EQ(value_after(args, "-filter_complex"),
              "[0:v]fps=30,scale=854:480:force_original_aspect_ratio=decrease,"
              "pad=854:480:(ow-iw)/2:(oh-ih)/2,setsar=1[v0];"
              "[1:v]fps=30,scale=854:480:force_original_aspect_ratio=decrease,"
              "pad=854:480:(ow-iw)/2:(oh-ih)/2,setsar=1,tpad=stop_mode=clone:stop_duration=3.250"
              "[v1];[v0][v1]xstack=inputs=2:layout=0_0|870_0:fill=0xa1b2c3[vo]");
    EXPECT_NE(std::find(args.begin(), args.end(), "-an"), args.end());
    EXPECT_EQ(value_after(args, "-c:v"), "libx264");
    // Output options come last, with the playlist as the final argument. The limit of 10.000 is
    // the longest duration.
    std::vector<std::string> tail(args.end() - 8, args.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"-preset", "ultrafast", "-threads", "2", "-t",
                                              "10.000", "-y", "/cache/m/stream.m3u8"}));
}

TEST(CompositeArgs, one_cell_and_silent_cells_never_leave_ffmpeg_without_an_end) {
    CompositeEncodeInputs in = two_cells();
    in.paths = {"/v/a.mp4"};
    // A duration of zero is raised to 0.001 in both the silence and "-t". anullsrc never ends by
    // itself, so without a limit the encode would not stop.
    in.durations = {0};
    in.audio = true;
    in.has_audio = {true};
    in.muted = {true};
    in.start_at = 12.5;
    in.seek_offsets = {3.9};
    std::vector<std::string> args = build_composite_ffmpeg_args(in);
    // The seek uses the cell's own offset of 3.9, not the requested start of 12.5.
    EXPECT_EQ(value_after(args, "-ss"), "3.900");
    std::string graph = value_after(args, "-filter_complex");
    EXPECT_NE(graph.find("anullsrc=r=48000:cl=stereo,atrim=duration=0.001[a0];"), std::string::npos)
        << graph;
    // A single cell is passed through null, with no xstack, while its audio still goes through
    // amix.
    EXPECT_NE(graph.find("[v0]null[vo];[a0]amix=inputs=1:duration=longest:normalize=1[ao]"),
              std::string::npos)
        << graph;
    EXPECT_EQ(value_after(args, "-t"), "0.001");
    EXPECT_EQ(value_after(args, "-map"), "[vo]");
}

TEST(CompositeArgs, a_mask_remux_copies_the_cached_video) {
    // Input 0 is the cached video, so the cells' audio starts at input 1. The second cell is muted
    // and gets 2.000 seconds of silence in place of its track. The limit is the longer duration,
    // 4.
    std::vector<std::string> args =
        build_composite_remux_args("/cache/full/stream.m3u8", {"/v/a.mp4", "/v/b.mp4"},
                                   "/cache/m/stream.m3u8", {4, 2}, {true, true}, {false, true}, 0);
    std::vector<std::string> head(args.begin(), args.begin() + 6);
    EXPECT_EQ(head, (std::vector<std::string>{"-i", "file:/cache/full/stream.m3u8", "-i",
                                              "file:/v/a.mp4", "-i", "file:/v/b.mp4"}));
    EXPECT_EQ(value_after(args, "-filter_complex"),
              "[1:a]aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo[a0];"
              "anullsrc=r=48000:cl=stereo,atrim=duration=2.000[a1];"
              "[a0][a1]amix=inputs=2:duration=longest:normalize=1[ao]");
    EXPECT_EQ(value_after(args, "-c:v"), "copy");
    EXPECT_EQ(value_after(args, "-t"), "4.000");
    EXPECT_EQ(args.back(), "/cache/m/stream.m3u8");
}

TEST(CompositeArgs, the_family_of_a_key_is_its_masks_and_colours_only) {
    const std::string prefix = "comp:h_480_2_g16_1p00x1p00";
    struct Case {
        std::string key;
        bool family;
    };
    // After the prefix a mask with digits, a colour, or both in that order may follow. A start or
    // audio part makes another family, and "x1p00" would be a third ratio, so a bare prefix match
    // is not enough.
    for (const Case& c : std::vector<Case>{
             {prefix, true},
             {prefix + "_m01", true},
             {prefix + "_ca1b2c3", true},
             {prefix + "_m10_c000000", true},
             {prefix + "_s5.0", false},
             {prefix + "_aud", false},
             {prefix + "_aud_m01", false},
             {prefix + "x1p00", false},
             {prefix + "_m", false},
             {"comp:other_480_2_g16_1p00x1p00", false},
         })
        EXPECT_EQ(in_composite_family(c.key, prefix), c.family) << c.key;
}

TEST(CompositeArgs, position_zero_is_capped_last) {
    std::vector<std::string> keys{"k0", "k15", "k30", "k7"};
    // The key given as second argument moves behind the others, wherever it stood.
    sort_keys_position0_last(keys, "k0");
    EXPECT_EQ(keys, (std::vector<std::string>{"k15", "k30", "k7", "k0"}));
}

} // namespace
} // namespace pairwick
