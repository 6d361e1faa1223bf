/*
 * Turns a mosaic request into geometry, a list of usable inputs and the names a result is stored
 * under. resolve_composite_request is the long way through: it parses the colour, hashes the
 * paths, probes each file for a duration, limits the start position, then derives grid and key
 * from the readable files. compute_layout_for_paths is the short way, which gives every path a
 * cell unprobed. Both reach compute_composite_layout, which picks the columns and lowers the cell
 * height until the packed canvas fits. The key is built last because it contains the final height,
 * columns, ratios and start.
 */
#include "composite/composite_layout.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "db/catalogue_db.h"
#include "tessil/blake3.h"
#include "video/ffmpeg_runner.h"
#include "video/video_probe.h"

namespace pairwick {

using tessil::Json;

namespace {

// A mosaic larger than this many pixels is shrunk in 40-pixel steps of its cell height.
constexpr uint64_t kAreaLimit = 8'300'001;
// An even step keeps a height that was made even before the shrink loop even all the way through
// it.
constexpr int32_t kShrinkStep = 40;
constexpr double kStartMargin = 5.0;

// Start positions keep the one decimal that format_start_part prints, so the seek and the name
// agree.
double round_tenth(double seconds) {
    return std::round(seconds * 10.0) / 10.0;
}

// A requested column count wins when it lies between 1 and the number of cells; otherwise it is
// ignored, not clamped. The default is the square root rounded up: 5 cells give a truncated root
// of 2, 4 is less than 5, so 3 columns.
uint64_t column_count(uint64_t cells, std::optional<uint64_t> cols) {
    if (cols && *cols >= 1 && *cols <= cells)
        return *cols;
    uint64_t root = static_cast<uint64_t>(std::sqrt(static_cast<double>(cells)));
    while (root * root < cells)
        ++root;
    // Corrects a root that came out one too high from floating-point rounding.
    while (root > 1 && (root - 1) * (root - 1) >= cells)
        --root;
    return std::max<uint64_t>(root, 1);
}

// Each width follows its ratio at height h, and a missing, non-finite or non-positive ratio counts
// as square. At height 480 a 16:9 cell is 853.33, rounded to 853 and made even as 854; a ratio of
// 0.25 gives 120 and is raised to 160.
std::vector<int32_t> widths_for(uint64_t cells, int32_t h, const std::vector<double>& ratios) {
    std::vector<int32_t> widths;
    widths.reserve(cells);
    for (uint64_t i = 0; i < cells; ++i) {
        double ratio =
            i < ratios.size() && std::isfinite(ratios[i]) && ratios[i] > 0 ? ratios[i] : 1.0;
        double width = std::max(std::round(ratio * h), static_cast<double>(kMinCellHeight));
        // Beyond the 32-bit range the area limit shrinks the grid anyway.
        auto w = static_cast<int32_t>(std::min(width, 2'000'000'000.0));
        if (w % 2 != 0)
            ++w;
        widths.push_back(w);
    }
    return widths;
}

} // namespace

// The value is used as a height, whatever the parameter is called; widths come later from the
// aspect ratios.
int32_t requested_cell_height(std::optional<int32_t> cell_width) {
    return cell_width ? std::max(*cell_width, kMinCellHeight) : kDefaultCellHeight;
}

// Fills rows left to right with cells of one height. Each row keeps its own running x, so with
// mixed widths the cells of different rows do not line up in columns.
PackedRows pack_composite_rows(uint64_t cells, uint64_t cols, int32_t cell_h,
                               const std::vector<int32_t>& widths) {
    // Zero columns would divide by zero below, and a negative height would become huge once
    // unsigned.
    cols = std::max<uint64_t>(cols, 1);
    uint64_t h = static_cast<uint64_t>(std::max(cell_h, 1));
    uint64_t rows = (cells + cols - 1) / cols;
    std::vector<uint64_t> running(rows, 0);
    PackedRows packed;
    packed.placements.reserve(cells);
    for (uint64_t i = 0; i < cells; ++i) {
        uint64_t r = i / cols;
        // A cell without a listed width is square. The signed type lets a zero or negative width
        // be raised to 1 before the conversion to unsigned.
        int64_t listed = i < widths.size() ? widths[i] : cell_h;
        uint64_t w = static_cast<uint64_t>(std::max<int64_t>(listed, 1));
        packed.placements.push_back({running[r], r * (h + kCellGap), w, h});
        // The running x includes a gap after the cell: widths 854 and 480 bring it to 870 and then
        // 1366.
        running[r] += w + kCellGap;
    }
    uint64_t widest = running.empty() ? 0 : *std::max_element(running.begin(), running.end());
    // The gap after the last cell is taken off again, so 1366 becomes 1350. With no cells the test
    // avoids an unsigned underflow and the canvas is 1 by 1.
    packed.content_w = std::max<uint64_t>(widest > kCellGap ? widest - kCellGap : 0, 1);
    uint64_t tall = rows * (h + kCellGap);
    packed.content_h = std::max<uint64_t>(tall > kCellGap ? tall - kCellGap : 0, 1);
    return packed;
}

// The column count is fixed first and only the height shrinks. For 25 cells of 16:9 from 480, five
// columns give 4334 by 2464, over the limit; 440 gives 3974 by 2264, still over; 400 gives 3624 by
// 2064, about 7.48 million pixels, and the loop ends.
CompositeGrid compute_composite_layout(uint64_t cells, int32_t start_height,
                                       std::optional<uint64_t> cols,
                                       const std::vector<double>& ratios) {
    cells = std::max<uint64_t>(cells, 1);
    CompositeGrid grid;
    grid.cols = column_count(cells, cols);
    int32_t h = start_height > kMinCellHeight ? start_height : kMinCellHeight;
    // An odd cell height makes ffmpeg's pad refuse every cell ("Padded dimensions cannot be
    // smaller than input dimensions"): round it up to even.
    if (h % 2 != 0 && h < INT32_MAX)
        ++h;
    grid.widths = widths_for(cells, h, ratios);
    PackedRows packed = pack_composite_rows(cells, grid.cols, h, grid.widths);
    while (h > kMinCellHeight && packed.content_w * packed.content_h >= kAreaLimit) {
        h -= kShrinkStep;
        // Widths are derived again from the ratios instead of scaled, because rounding and the
        // minimum width do not shrink in proportion. The packing has to follow, as the loop
        // condition reads it.
        grid.widths = widths_for(cells, h, ratios);
        packed = pack_composite_rows(cells, grid.cols, h, grid.widths);
    }
    grid.rows = (cells + grid.cols - 1) / grid.cols;
    grid.cell_w = h;
    grid.cell_h = h;
    grid.content_w = packed.content_w;
    grid.content_h = packed.content_h;
    return grid;
}

// The form is that of the layout option of ffmpeg's xstack filter, for example "0_0|870_0|0_496".
std::string format_xstack_layout(const std::vector<CellPlacement>& placements) {
    std::string text;
    for (const CellPlacement& placement : placements) {
        if (!text.empty())
            text += '|';
        text += fmt::format("{}_{}", placement.x, placement.y);
    }
    return text;
}

std::vector<CompositeCell> build_composite_cells(const std::vector<std::string>& paths,
                                                 const CompositeGrid& grid) {
    // Packing again with the grid's own widths, columns and height gives the same rectangles that
    // the content size was measured from, provided the number of paths matches the grid.
    PackedRows packed = pack_composite_rows(paths.size(), grid.cols, grid.cell_h, grid.widths);
    std::vector<CompositeCell> cells;
    cells.reserve(paths.size());
    for (uint64_t i = 0; i < paths.size(); ++i) {
        CellPlacement placement{0, 0, static_cast<uint64_t>(std::max(grid.cell_w, 0)),
                                static_cast<uint64_t>(std::max(grid.cell_h, 0))};
        if (i < packed.placements.size())
            placement = packed.placements[i];
        // The column count must be at least 1 here, which compute_composite_layout ensures. With 3
        // columns, index 4 lands in row 1, column 1.
        cells.push_back({paths[i], i / grid.cols, i % grid.cols, placement.x, placement.y,
                         placement.w, placement.h});
    }
    return cells;
}

CompositeLayout compute_layout_for_paths(const std::vector<std::string>& paths,
                                         std::optional<int32_t> cell_width,
                                         std::optional<uint64_t> cols,
                                         const std::vector<double>& ars) {
    CompositeLayout layout;
    // An empty path list is measured as one cell so that the grid stays valid, while the cell list
    // stays empty.
    layout.grid = compute_composite_layout(std::max<uint64_t>(paths.size(), 1),
                                           requested_cell_height(cell_width), cols, ars);
    layout.cells = build_composite_cells(paths, layout.grid);
    return layout;
}

Json layout_json(const CompositeGrid& grid) {
    return Json{
        {"rows", grid.rows}, {"cols", grid.cols}, {"cell_w", grid.cell_w}, {"cell_h", grid.cell_h}};
}

Json cells_json(const std::vector<CompositeCell>& cells) {
    Json list = Json::array();
    for (const CompositeCell& cell : cells)
        list.push_back(Json{{"path", cell.path},
                            {"row", cell.row},
                            {"col", cell.col},
                            {"x", cell.x},
                            {"y", cell.y},
                            {"w", cell.w},
                            {"h", cell.h}});
    return list;
}

Json serialize_composite_layout(const CompositeLayout& layout) {
    return Json{{"layout", layout_json(layout.grid)},
                {"content_w", layout.grid.content_w},
                {"content_h", layout.grid.content_h},
                {"cells", cells_json(layout.cells)}};
}

// Files are handled one after another. The arguments are taken by value so that they live in the
// coroutine frame across each suspension.
tessil::Task<CompositeInputs> probe_composite_input(std::shared_ptr<CatalogueDb> db,
                                                    std::vector<std::string> paths) {
    CompositeInputs inputs;
    for (uint64_t i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        // Only an absolute regular file ever reaches an encoder's "-i".
        auto looking = tessil::run_blocking([db, path]() -> tessil::ErrorOr<double> {
            // A failed path check makes the whole lookup an error, and the file is then listed as
            // broken without ffmpeg being run on it.
            TRY(check_regular_file_path(path));
            if (!db)
                return 0.0;
            auto facts = lookup_cached_video_info(*db, path);
            // A catalogue failure or a missing entry becomes 0, which means "ask ffmpeg" and not
            // "broken".
            return facts.is_error() || !facts.value() ? 0.0 : facts.value()->duration;
        });
        auto looked = co_await std::move(looking);
        double duration = 0;
        if (!looked.is_error()) {
            duration = looked.value();
            // Written as a negation so that NaN is probed as well.
            if (!(duration > 0)) {
                auto probing = probe_video_with_ffmpeg(path);
                auto probed = co_await std::move(probing);
                duration = probed.is_error() ? 0 : probed.value().duration;
            }
        }
        if (duration > 0) {
            // The two lists grow together: entry i of one belongs to entry i of the other, and
            // composite_key_for_request relies on that.
            inputs.readable.push_back(i);
            inputs.durations.push_back(duration);
        } else {
            inputs.broken.push_back(path);
        }
    }
    co_return inputs;
}

std::string hash_path_set(const std::vector<std::string>& paths) {
    std::vector<std::string> sorted = paths;
    std::sort(sorted.begin(), sorted.end());
    std::string joined;
    // The separator keeps "ab", "c" apart from "a", "bc". Duplicates stay in, so listing a path
    // twice changes the hash.
    for (size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0)
            joined += '\x1f';
        joined += sorted[i];
    }
    return tessil::blake3_hex(std::string_view(joined));
}

// Trims ASCII space, drops leading "#" signs and accepts exactly six hexadecimal digits. "
// #1A2B3C" gives "0x1a2b3c" and "_c1a2b3c"; "#fff" falls back to black with no suffix.
BackgroundFill parse_background_colour(const std::optional<std::string>& bg) {
    std::string_view text = bg ? std::string_view(*bg) : std::string_view();
    auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    while (!text.empty() && text.front() == '#')
        text.remove_prefix(1);
    if (text.size() != 6 || !std::all_of(text.begin(), text.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        }))
        return {};
    std::string digits(text);
    // Lower case gives one colour one key, and is_colour_part recognises only lower-case digits.
    for (char& c : digits)
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    return {"0x" + digits, "_c" + digits};
}

// With a longest video of 60 s, a request for 57.34 is rounded to 57.3 and then limited to 55;
// with one of 4 s any start becomes 0.
double effective_start_at(std::optional<double> start_at, const std::vector<double>& durations) {
    double requested = start_at ? round_tenth(std::max(*start_at, 0.0)) : 0.0;
    // The negated comparison also turns a NaN request into 0.
    if (!(requested > 0))
        return 0;
    double longest = 0;
    for (double duration : durations)
        longest = std::max(longest, duration);
    return round_tenth(std::min(requested, std::max(longest - kStartMargin, 0.0)));
}

// Ratios of 16:9 and 1 give "1p78x1p00"; ratios that differ only beyond the second decimal give
// the same text.
std::string format_aspect_ratios(const std::vector<double>& ratios) {
    std::string text;
    for (size_t i = 0; i < ratios.size(); ++i) {
        if (i > 0)
            text += 'x';
        std::string ratio = fmt::format("{:.2f}", ratios[i]);
        std::replace(ratio.begin(), ratio.end(), '.', 'p');
        text += ratio;
    }
    return text;
}

// Flags of off, on, off give "_m010". With nothing muted there is no mask, so the name equals that
// of the full-sound mosaic.
std::string format_mute_mask(const std::vector<bool>& muted) {
    if (std::find(muted.begin(), muted.end(), true) == muted.end())
        return {};
    std::string mask = "_m";
    for (bool flag : muted)
        mask += flag ? '1' : '0';
    return mask;
}

std::string format_start_part(double start_at) {
    return start_at > 0 ? fmt::format("_s{:.1f}", start_at) : std::string();
}

std::string composite_layout_base(std::string_view hash, int32_t cell_h, uint64_t cols,
                                  const std::vector<double>& ratios) {
    return fmt::format("comp:{}_{}_{}_g{}_{}", hash, cell_h, cols, kCellGap,
                       format_aspect_ratios(ratios));
}

// The colour comes before the start, sound and mask that run_composite_stream appends, whereas in
// the key it comes last.
std::string composite_dir_base(std::string_view hash, int32_t cell_h, uint64_t cols,
                               const std::vector<double>& ratios, std::string_view bg_suffix) {
    return fmt::format("{}_{}_{}_g{}_{}{}", hash, cell_h, cols, kCellGap,
                       format_aspect_ratios(ratios), bg_suffix);
}

std::string format_composite_key(std::string_view hash, int32_t cell_h, uint64_t cols,
                                 const std::vector<double>& ratios, bool audio, double start_at,
                                 const std::vector<bool>& muted, std::string_view bg_suffix) {
    // Mask and then colour must stay at the end: clear_family strips them in reverse order to find
    // related keys.
    return fmt::format("{}{}{}{}{}", composite_layout_base(hash, cell_h, cols, ratios),
                       format_start_part(start_at), audio ? "_aud" : "", format_mute_mask(muted),
                       bg_suffix);
}

// Lines the request's per-path lists up with the readable files. If only positions 0 and 2 are
// readable, the second cell takes ratio and mute flag 2. Broken files leave no hole in the grid,
// though the hash passed in by resolve_composite_request covers them too.
ResolvedComposite composite_key_for_request(
    std::string_view hash, const std::vector<std::string>& paths, const CompositeInputs& inputs,
    double start_at, const std::vector<double>& ars, const std::vector<bool>& muted,
    int32_t start_height, bool audio, std::optional<uint64_t> cols, std::string_view bg_suffix) {
    ResolvedComposite resolved;
    for (size_t i = 0; i < inputs.readable.size(); ++i) {
        uint64_t position = inputs.readable[i];
        resolved.paths.push_back(paths.at(position));
        resolved.durations.push_back(inputs.durations.at(i));
        // The page may send fewer ratios or flags than paths; the rest count as square and
        // unmuted.
        resolved.ratios.push_back(position < ars.size() ? ars[position] : 1.0);
        resolved.muted.push_back(position < muted.size() ? bool(muted[position]) : false);
    }
    resolved.grid = compute_composite_layout(std::max<uint64_t>(resolved.paths.size(), 1),
                                             start_height, cols, resolved.ratios);
    resolved.key =
        format_composite_key(hash, resolved.grid.cell_h, resolved.grid.cols, resolved.ratios, audio,
                             start_at, resolved.muted, bg_suffix);
    return resolved;
}

// Start and stop both come through here, so equal requests with equal probe results arrive at the
// same key. The request is held by reference and must outlive the task.
tessil::Task<std::optional<ResolvedRequest>>
resolve_composite_request(std::shared_ptr<CatalogueDb> db, const CompositeRequest& request) {
    ResolvedRequest resolved;
    resolved.background = parse_background_colour(request.bg);
    resolved.hash = hash_path_set(request.paths);
    auto probing = probe_composite_input(std::move(db), request.paths);
    resolved.inputs = co_await std::move(probing);
    if (resolved.inputs.readable.empty())
        co_return std::nullopt;
    for (double duration : resolved.inputs.durations)
        resolved.longest = std::max(resolved.longest, duration);
    resolved.start_at = effective_start_at(request.start_at, resolved.inputs.durations);
    resolved.composite = composite_key_for_request(
        resolved.hash, request.paths, resolved.inputs, resolved.start_at, request.ars,
        request.muted, requested_cell_height(request.cell_width), request.audio, request.cols,
        resolved.background.suffix);
    co_return resolved;
}

} // namespace pairwick
