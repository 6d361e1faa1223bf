/*
 * Checks the arithmetic that places composite cells and the strings that name a composite. Paths
 * and aspect ratios go to a grid with column count, cell height and widths; packing turns that
 * into positions, which are written as JSON and as an xstack layout. The remaining tests cover
 * colours, start positions and path hashes, which come together in the key of a resolved request.
 */
#include "composite/composite_layout.h"

#include <gtest/gtest.h>

#include <cmath>

namespace pairwick {
namespace {

using tessil::Json;

const double k16by9 = 16.0 / 9.0;

// The width is 480 * 16 / 9 = 853.3, taken to the nearest even number, 854. With a gap of 16 the
// second column starts at 870 and the second row at 496, and the content measures 2 * 854 + 16 =
// 1724 by 976. cell_w stays 480; the real widths are in the cells.
TEST(CompositeLayout, four_wide_cells_make_the_documented_two_by_two_grid) {
    CompositeLayout layout = compute_layout_for_paths({"/a", "/b", "/c", "/d"}, std::nullopt,
                                                      std::nullopt, std::vector(4, k16by9));
    Json expected = Json::parse(R"({"layout":{"rows":2,"cols":2,"cell_w":480,"cell_h":480},
        "content_w":1724,"content_h":976,"cells":[
        {"path":"/a","row":0,"col":0,"x":0,"y":0,"w":854,"h":480},
        {"path":"/b","row":0,"col":1,"x":870,"y":0,"w":854,"h":480},
        {"path":"/c","row":1,"col":0,"x":0,"y":496,"w":854,"h":480},
        {"path":"/d","row":1,"col":1,"x":870,"y":496,"w":854,"h":480}]})");
    // Ordered JSON: the comparison holds the key order too.
    EXPECT_EQ(serialize_composite_layout(layout), expected);
    // The same positions again in ffmpeg's form. They must agree with the JSON, or the drawn cells
    // would not lie where the page expects them.
    PackedRows packed = pack_composite_rows(4, 2, 480, layout.grid.widths);
    EXPECT_EQ(format_xstack_layout(packed.placements), "0_0|870_0|0_496|870_496");
}

TEST(CompositeLayout, an_empty_list_lays_out_one_empty_cell) {
    Json layout = serialize_composite_layout(compute_layout_for_paths({}, {}, {}, {}));
    EXPECT_EQ(layout, Json::parse(R"({"layout":{"rows":1,"cols":1,"cell_w":480,"cell_h":480},
        "content_w":480,"content_h":480,"cells":[]})"));
}

TEST(CompositeLayout, grids_shrink_in_forty_pixel_steps_over_the_area_limit) {
    struct Case {
        uint64_t cells;
        // Height asked for; the next field is the height left after shrinking. A width of 0 marks
        // a case whose width and content size are not compared.
        int32_t start;
        int32_t height;
        int32_t width;
        uint64_t content_w;
        uint64_t content_h;
    };
    // Sixteen cells go from 720 down five steps to 520, where 4 * 924 + 3 * 16 = 3744. The
    // 400-cell grids stop after one step, at 130 and 160, although 4944 by 2904 is far larger than
    // the first result: there the height ends the shrinking, not the area.
    for (const Case& c : std::vector<Case>{
             {16, 720, 520, 924, 3744, 2128},
             {400, 170, 130, 232, 4944, 2904},
             {400, 200, 160, 0, 0, 0},
         }) {
        CompositeGrid grid =
            compute_composite_layout(c.cells, c.start, std::nullopt, std::vector(c.cells, k16by9));
        EXPECT_EQ(grid.cell_h, c.height) << c.cells << " " << c.start;
        EXPECT_EQ(grid.cell_w, c.height);
        if (c.width != 0) {
            EXPECT_EQ(grid.widths[0], c.width);
            EXPECT_EQ(grid.content_w, c.content_w);
            EXPECT_EQ(grid.content_h, c.content_h);
        }
    }
}

TEST(CompositeLayout, columns_ratios_and_heights_follow_their_rules) {
    // Without ratios the cells are square. Five cells need three columns, so the fourth opens the
    // second row at x = 0 and the fifth stands at 480 + 16 = 496.
    CompositeGrid five = compute_composite_layout(5, 480, std::nullopt, {});
    EXPECT_EQ(five.cols, 3u);
    EXPECT_EQ(five.rows, 2u);
    PackedRows packed = pack_composite_rows(5, five.cols, five.cell_h, five.widths);
    EXPECT_EQ(packed.placements[3].x, 0u);
    EXPECT_EQ(packed.placements[4].x, 496u);
    // Nine columns for three cells, like zero columns, is not used, and the count falls back to
    // the automatic 2.
    EXPECT_EQ(compute_composite_layout(3, 480, 9, {}).cols, 2u);
    EXPECT_EQ(compute_composite_layout(3, 480, 0, {}).cols, 2u);
    EXPECT_EQ(compute_composite_layout(10, 480, std::nullopt, {}).cols, 4u);

    struct Ratio {
        double ratio;
        int32_t width;
    };
    // Zero, negative and NaN ratios give a square cell. A ratio of 0.1 would make 48 pixels and is
    // raised to 160, while 0.5625 gives exactly 270.
    for (const Ratio& r : std::vector<Ratio>{
             {0, 480}, {-1.5, 480}, {0.1, 160}, {1.7778, 854}, {0.5625, 270}, {std::nan(""), 480}})
        EXPECT_EQ(compute_composite_layout(1, 480, std::nullopt, {r.ratio}).widths[0], r.width)
            << r.ratio;
    // One ratio for two cells: the cell without one is square.
    EXPECT_EQ(compute_composite_layout(2, 480, std::nullopt, {2.0}).widths[1], 480);

    // Small, zero and negative requests are raised to 160; a request left out means 480.
    for (std::optional<int32_t> small :
         {std::optional<int32_t>(100), std::optional<int32_t>(0), std::optional<int32_t>(-5)})
        EXPECT_EQ(compute_composite_layout(1, requested_cell_height(small), {}, {}).cell_h, 160);
    EXPECT_EQ(requested_cell_height(std::nullopt), 480);
    // An odd height would make ffmpeg's pad refuse every cell.
    EXPECT_EQ(compute_composite_layout(1, 481, {}, {}).cell_h, 482);
}

TEST(CompositeLayout, backgrounds_are_six_hex_digits_or_black) {
    // Outer spaces and all leading hash signs are dropped and the letters made lower case. The
    // suffix goes into the key, and black leaves it empty, so a refused colour shares the key of
    // no colour.
    BackgroundFill colour = parse_background_colour("  ##A1B2C3 ");
    EXPECT_EQ(colour.fill, "0xa1b2c3");
    EXPECT_EQ(colour.suffix, "_ca1b2c3");
    for (std::optional<std::string> other :
         {std::optional<std::string>("#abc"), std::optional<std::string>("#a1b2c3d4"),
          std::optional<std::string>("red"), std::optional<std::string>("#a1b2cg"),
          std::optional<std::string>()}) {
        BackgroundFill black = parse_background_colour(other);
        EXPECT_EQ(black.fill, "black");
        EXPECT_EQ(black.suffix, "");
    }
}

TEST(CompositeLayout, start_positions_keep_five_seconds_before_the_end) {
    struct Case {
        std::optional<double> start;
        std::vector<double> durations;
        double effective;
        std::string part;
    };
    // 7.25 in a 10 second video is pulled back to 5.0, and 12.34 is kept to one decimal. In a 4
    // second video no start leaves five seconds, so it becomes 0. A start of 0 adds nothing to the
    // key.
    for (const Case& c : std::vector<Case>{{7.25, {10}, 5.0, "_s5.0"},
                                           {12.34, {60, 20}, 12.3, "_s12.3"},
                                           {58, {60}, 55.0, "_s55.0"},
                                           {3, {4}, 0, ""},
                                           {-2, {60}, 0, ""},
                                           {std::nullopt, {60}, 0, ""}}) {
        double effective = effective_start_at(c.start, c.durations);
        EXPECT_DOUBLE_EQ(effective, c.effective);
        EXPECT_EQ(format_start_part(effective), c.part);
    }
}

TEST(CompositeLayout, keys_name_the_set_the_grid_and_the_stream) {
    std::vector<std::string> paths{"/v/b.mp4", "/v/a.mp4", "/v/c.mp4"};
    std::string hash = hash_path_set(paths);
    EXPECT_EQ(hash.size(), 64u);
    // The order of the paths does not change the hash, but where one path ends and the next begins
    // does, as the last check shows.
    EXPECT_EQ(hash, hash_path_set({"/v/c.mp4", "/v/a.mp4", "/v/b.mp4"}));
    EXPECT_NE(hash, hash_path_set({"/v/a.mp4", "/v/b.mp4"}));
    EXPECT_NE(hash_path_set({"/v/a", "b"}), hash_path_set({"/v/ab"}));

    EXPECT_EQ(format_aspect_ratios({16.0 / 9.0, 9.0 / 16.0, 1}), "1p78x0p56x1p00");
    EXPECT_EQ(format_aspect_ratios({-1.5}), "-1p50");
    // One digit per cell, 1 for muted. With nothing muted the part is left out, so an unmuted
    // stream has one key.
    EXPECT_EQ(format_mute_mask({false, true, false}), "_m010");
    EXPECT_EQ(format_mute_mask({false, false}), "");
    EXPECT_EQ(format_mute_mask({}), "");

    // The first input is broken: ratios, mask and grid hold the second and third only.
    CompositeInputs inputs{{1, 2}, {10, 20}, {"/v/b.mp4"}};
    ResolvedComposite resolved =
        composite_key_for_request(hash, paths, inputs, 5.0, {2.0, 0.0, 1.5}, {true, false, true},
                                  480, true, std::nullopt, "_ca1b2c3");
    EXPECT_EQ(resolved.paths, (std::vector<std::string>{"/v/a.mp4", "/v/c.mp4"}));
    // The hash still covers all three paths, while ratios and mask are picked by index: 2.0 and
    // the first true are gone. The ratio 0.0 is written as given, yet its cell is laid out square
    // at 480; 1.5 gives 720.
    EXPECT_EQ(resolved.key, "comp:" + hash + "_480_2_g16_0p00x1p50_s5.0_aud_m01_ca1b2c3");
    EXPECT_EQ(resolved.grid.widths, (std::vector<int32_t>{480, 720}));
    // The folder name leaves out the start, audio and mask parts that the key carries.
    EXPECT_EQ(composite_dir_base(hash, 480, 2, resolved.ratios, "_ca1b2c3"),
              hash + "_480_2_g16_0p00x1p50_ca1b2c3");
    ResolvedComposite plain =
        composite_key_for_request(hash, paths, inputs, 0, {}, {}, 480, false, std::nullopt, "");
    // Missing ratios are written as 1p00, and start, audio, mask and colour leave no trace when
    // unused.
    EXPECT_EQ(plain.key, "comp:" + hash + "_480_2_g16_1p00x1p00");
}

TEST(CompositeLayout, cells_beyond_the_packing_take_the_cell_size) {
    // No ratio is given, so the grid is one square cell and the path takes both sides from it.
    CompositeGrid grid = compute_composite_layout(1, 480, {}, {});
    std::vector<CompositeCell> cells = build_composite_cells({"/only"}, grid);
    ASSERT_EQ(cells.size(), 1u);
    EXPECT_EQ(cells[0].row, 0u);
    EXPECT_EQ(cells[0].col, 0u);
    EXPECT_EQ(cells[0].w, 480u);
    EXPECT_EQ(cells[0].h, 480u);
}

} // namespace
} // namespace pairwick
