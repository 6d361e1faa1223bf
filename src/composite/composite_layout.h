#pragma once

// Everything about a mosaic that follows from its request without running an encoder: the grid,
// the usable inputs, the start position, the background and the names (key, folder, URL).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessil/json.h"
#include "tessil/runtime.h"

namespace pairwick {

class CatalogueDb;

inline constexpr int32_t kMinCellHeight = 160;
inline constexpr int32_t kDefaultCellHeight = 480;
inline constexpr uint64_t kCellGap = 16;

// The arguments of start_composite_stream and stop_composite_stream, as read from the page.
struct CompositeRequest {
    std::vector<std::string> paths;
    std::optional<int32_t> cell_width;
    std::optional<uint64_t> cols;
    std::vector<double> ars;
    bool audio{false};
    std::vector<bool> muted;
    std::optional<double> start_at;
    std::optional<std::string> bg;
};

struct CellPlacement {
    uint64_t x{0};
    uint64_t y{0};
    uint64_t w{0};
    uint64_t h{0};
    bool operator==(const CellPlacement&) const = default;
};

struct PackedRows {
    std::vector<CellPlacement> placements;
    uint64_t content_w{1};
    uint64_t content_h{1};
};

struct CompositeGrid {
    // One even width of at least 160 per cell.
    std::vector<int32_t> widths;
    uint64_t rows{1};
    uint64_t cols{1};
    // Both carry the final cell HEIGHT.
    int32_t cell_w{kDefaultCellHeight};
    int32_t cell_h{kDefaultCellHeight};
    uint64_t content_w{1};
    uint64_t content_h{1};
};

struct CompositeCell {
    std::string path;
    uint64_t row{0};
    uint64_t col{0};
    uint64_t x{0};
    uint64_t y{0};
    uint64_t w{0};
    uint64_t h{0};
};

struct CompositeLayout {
    CompositeGrid grid;
    std::vector<CompositeCell> cells;
};

// The cell height a request asks for: 480 when absent, never below 160.
int32_t requested_cell_height(std::optional<int32_t> cell_width);

CompositeGrid compute_composite_layout(uint64_t cells, int32_t start_height,
                                       std::optional<uint64_t> cols,
                                       const std::vector<double>& ratios);
PackedRows pack_composite_rows(uint64_t cells, uint64_t cols, int32_t cell_h,
                               const std::vector<int32_t>& widths);
// "x_y" of every placement, joined by "|".
std::string format_xstack_layout(const std::vector<CellPlacement>& placements);
// One cell per path: `row`, `col` from the grid, the rectangle from the packing (x 0, y 0 and
// the cell size for a cell beyond it).
std::vector<CompositeCell> build_composite_cells(const std::vector<std::string>& paths,
                                                 const CompositeGrid& grid);

// The body of composite_layout: every given path takes a cell, nothing is probed.
CompositeLayout compute_layout_for_paths(const std::vector<std::string>& paths,
                                         std::optional<int32_t> cell_width,
                                         std::optional<uint64_t> cols,
                                         const std::vector<double>& ars);
tessil::Json layout_json(const CompositeGrid& grid);
tessil::Json cells_json(const std::vector<CompositeCell>& cells);
tessil::Json serialize_composite_layout(const CompositeLayout& layout);

struct CompositeInputs {
    // Positions in the request, ascending, and their durations in seconds.
    std::vector<uint64_t> readable;
    std::vector<double> durations;
    std::vector<std::string> broken;
};

// Each path in order: the catalogue's positive duration (when `db` is given), else the ffmpeg
// probe's; a path that is not an absolute regular file, or has no positive duration, is broken.
tessil::Task<CompositeInputs> probe_composite_input(std::shared_ptr<CatalogueDb> db,
                                                    std::vector<std::string> paths);

// BLAKE3 over the byte-sorted paths joined by 0x1F: the same set in any order gives the same
// hash.
std::string hash_path_set(const std::vector<std::string>& paths);

struct BackgroundFill {
    // "0x" and six lower-case hexadecimal digits, or "black".
    std::string fill{"black"};
    // "_c" and the same digits, or empty.
    std::string suffix;
};
BackgroundFill parse_background_colour(const std::optional<std::string>& bg);

// The requested start rounded to 0.1 s, never within the last 5 s of the longest video.
double effective_start_at(std::optional<double> start_at, const std::vector<double>& durations);

// "{:.2}" of each ratio with "." as "p", joined by "x".
std::string format_aspect_ratios(const std::vector<double>& ratios);
// "_m" and one "1"/"0" per flag when any flag is set, else empty.
std::string format_mute_mask(const std::vector<bool>& muted);
// "_s{:.1}" of a start above 0, else empty.
std::string format_start_part(double start_at);
std::string composite_dir_base(std::string_view hash, int32_t cell_h, uint64_t cols,
                               const std::vector<double>& ratios, std::string_view bg_suffix);
std::string format_composite_key(std::string_view hash, int32_t cell_h, uint64_t cols,
                                 const std::vector<double>& ratios, bool audio, double start_at,
                                 const std::vector<bool>& muted, std::string_view bg_suffix);
// The start of every key of one grid, whatever its start, sound, mask or colour.
std::string composite_layout_base(std::string_view hash, int32_t cell_h, uint64_t cols,
                                  const std::vector<double>& ratios);

struct ResolvedComposite {
    std::string key;
    // Per readable input, in request order.
    std::vector<std::string> paths;
    std::vector<double> durations;
    std::vector<double> ratios;
    std::vector<bool> muted;
    CompositeGrid grid;
};

ResolvedComposite composite_key_for_request(
    std::string_view hash, const std::vector<std::string>& paths, const CompositeInputs& inputs,
    double start_at, const std::vector<double>& ars, const std::vector<bool>& muted,
    int32_t start_height, bool audio, std::optional<uint64_t> cols, std::string_view bg_suffix);

// Everything of a request that a start and a stop both compute before they act.
struct ResolvedRequest {
    std::string hash;
    BackgroundFill background;
    CompositeInputs inputs;
    double longest{0};
    double start_at{0};
    ResolvedComposite composite;
};

// Defaults, colour, hash, probe, start and key; none when no input is readable.
tessil::Task<std::optional<ResolvedRequest>>
resolve_composite_request(std::shared_ptr<CatalogueDb> db, const CompositeRequest& request);

} // namespace pairwick
