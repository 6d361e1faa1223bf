// The asset endpoint's JPEG copy of a 12-megapixel HEIC: the first request (decode, turn,
// encode, write into the cache) and a later one (the cached copy), against the bare
// `heif-convert` making a JPEG of the same quality from the same file.
//
// `bench_asset_jpeg [rounds]` (5 by default).

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "image_features/display_jpeg.h"
#include "image_features/image_libraries.h"
#include "image_features/jpeg_encoding.h"
#include "shell/converted_assets.h"
#include "support/bench_support.h"

using namespace pairwick;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Builds one synthetic HEIC, or reuses the one an earlier run left, then in each round times
// heif-convert as a child process and two copy_of calls in this process. Every round starts from
// an emptied work folder and a new ConvertedAssets, so the first call has to convert and the
// second can find the copy that the first one made. The order of the two calls is therefore part
// of the measurement. Medians over the rounds are printed as multiples of the heif-convert time,
// and a failed step ends the run before any figures appear.
constexpr int kWidth = 4032;
constexpr int kHeight = 3024;

// A photo-like picture (colour ramps with grain, which smooth ramps alone lack), as HEIC from
// heif-enc as a phone's would be; made once per build tree.
fs::path twelve_megapixel_heic() {
    const fs::path folder = fs::path(PAIRWICK_BINARY_DIR) / "bench-asset-jpeg";
    const fs::path heic = folder / "photo12mp.heic";
    // The file's presence alone decides reuse, so a change to the size or the recipe below shows
    // only once the old HEIC is deleted.
    if (fs::exists(heic))
        return heic;
    fs::create_directories(folder);
    start_image_libraries();
    // Each pixel of this two-band image holds its own column and row, which gives the ramps below
    // their input.
    const vips::VImage xy = vips::VImage::xyz(kWidth, kHeight);
    const vips::VImage x = xy[0];
    const vips::VImage y = xy[1];
    const vips::VImage grain =
        vips::VImage::gaussnoise(kWidth, kHeight, vips::VImage::option()->set("sigma", 6.0));
    // Before grain, the first band climbs from 0 at column 0 to about 254.9 at column 4031, and
    // the third runs from 60 to just under 188 along the diagonal. The cast clips sums outside 0
    // to 255 instead of wrapping them.
    const vips::VImage rgb =
        (x.linear(255.0 / kWidth, 0) + grain)
            .bandjoin(y.linear(255.0 / kHeight, 0) + grain)
            .bandjoin((x + y).linear(128.0 / (kWidth + kHeight), 60) + grain)
            .cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    const fs::path png = folder / "photo12mp.png";
    rgb.pngsave(png.c_str(), vips::VImage::option()->set("compression", 1));
    if (std::system(
            fmt::format("heif-enc -q 60 '{}' -o '{}' >/dev/null", png.string(), heic.string())
                .c_str()) != 0) {
        std::fprintf(stderr, "heif-enc failed\n");
        std::exit(1);
    }
    fs::remove(png);
    return heic;
}

// Takes a copy, so the caller's order survives the sort. The input must not be empty, and an even
// count gives the upper middle value: index 2, the third smallest, for four rounds.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    // atoi turns text that is not a number into 0, which is raised to 1, so median always has a
    // value.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const fs::path heic = twelve_megapixel_heic();
    const fs::path work = heic.parent_path() / "run";
    struct stat info {};
    if (::stat(heic.c_str(), &info) != 0)
        return 1;

    std::vector<double> tool, first, cached;
    for (int round = 0; round < rounds; ++round) {
        // Without this, the second round's first request would meet the cache folder filled by the
        // round before.
        fs::remove_all(work);
        fs::create_directories(work);
        const fs::path out = work / "tool.jpg";
        auto start = Clock::now();
        // The measured time includes starting the shell and the tool, which the in-process calls
        // below do not pay.
        if (std::system(fmt::format("heif-convert -q {} '{}' '{}' >/dev/null", kJpegQuality,
                                    heic.string(), out.string())
                            .c_str()) != 0) {
            std::fprintf(stderr, "heif-convert failed\n");
            return 1;
        }
        tool.push_back(bench::seconds_since(start));

        ConvertedAssets copies(
            AssetConverter{
                .converts = [](const fs::path& path) { return needs_display_jpeg(path); },
                .convert = [](const fs::path& path) { return display_jpeg(path); },
                .extension = ".jpg",
            },
            work / "cache");
        start = Clock::now();
        auto made = copies.copy_of(heic, info);
        first.push_back(bench::seconds_since(start));
        if (made.is_error()) {
            std::fprintf(stderr, "conversion failed: %s\n", made.error().text().c_str());
            return 1;
        }
        start = Clock::now();
        auto again = copies.copy_of(heic, info);
        cached.push_back(bench::seconds_since(start));
        // Both requests must give the same result, otherwise the second timing would not describe
        // a cached copy of the first.
        if (again.is_error() || again.value() != made.value())
            return 1;
    }

    const double tool_s = median(tool);
    const double first_s = median(first);
    const double cached_s = median(cached);
    std::printf("12 MP HEIC (%dx%d) to JPEG q%d, median of %d rounds; load %s\n", kWidth, kHeight,
                kJpegQuality, rounds, bench::load_average().c_str());
    std::printf("  heif-convert (baseline)   %8.3f s\n", tool_s);
    std::printf("  endpoint, first request   %8.3f s   %.2fx the baseline\n", first_s,
                first_s / tool_s);
    std::printf("  endpoint, cached copy     %8.6f s   %.5fx the baseline\n", cached_s,
                cached_s / tool_s);
    return 0;
}
