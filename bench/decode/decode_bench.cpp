// Decode-to-224 throughput: our reduced-size decode, EXIF turn, 1280 pre-scale and 224 model
// input for every photo on the data-parallel pool, against `vipsthumbnail` making 224 x 224
// thumbnails of the same files with as many processes as cores.
//
// Peak memory of large decodes: six HEIC files at the decoding limit decoded at once on the
// data-parallel pool, against eight PNG files of the same size, each case in its own process.
//
// `bench_decode [throughput|peak]` runs one part; no argument runs both.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include "image_features/image_decoding.h"
#include "image_features/siglip_embedding.h"
#include "photo_pipeline/bench_photos.h"
#include "support/bench_support.h"

using namespace pairwick;
using Clock = std::chrono::steady_clock;

namespace {

namespace fs = std::filesystem;

constexpr int kLargeSide = 16384;
constexpr size_t kLargeHeics = 6;
constexpr size_t kLargePngs = 8;

// Smooth colour ramps at the decoding limit, a different one per file, as PNG (made by the
// streaming encoder) and HEIC (heif-enc, as a user's files would be); made once per build tree.
std::vector<std::string> large_files(std::string_view kind) {
    const fs::path folder = fs::path(PAIRWICK_BINARY_DIR) / "bench-decode-large";
    auto path = [&](size_t i, std::string_view extension) {
        return (folder / fmt::format("ramp{}.{}", i, extension)).string();
    };
    const fs::path marker = folder / ".complete";
    if (!fs::exists(marker)) {
        fs::create_directories(folder);
        for (size_t i = 0; i < std::max(kLargePngs, kLargeHeics); ++i) {
            std::printf("making %s%s (slow, once)\n", path(i, "png").c_str(),
                        i < kLargeHeics ? " and its HEIC" : "");
            std::fflush(stdout);
            const vips::VImage xy = vips::VImage::xyz(kLargeSide, kLargeSide);
            const double step = 255.0 / kLargeSide;
            const vips::VImage x = xy[0];
            const vips::VImage y = xy[1];
            const vips::VImage rgb =
                x.linear(step, 8.0 * i)
                    .bandjoin(y.linear(step, 0))
                    .bandjoin((x + y).linear(step / 2, 30.0 * i))
                    .cast(VIPS_FORMAT_UCHAR)
                    .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
            rgb.pngsave(path(i, "png").c_str(), vips::VImage::option()->set("compression", 1));
            if (i < kLargeHeics)
                bench::run_or_exit(fmt::format("heif-enc -q 60 '{}' -o '{}' >/dev/null",
                                               path(i, "png"), path(i, "heic")));
        }
        std::ofstream{marker};
    }
    std::vector<std::string> paths;
    for (size_t i = 0; i < (kind == "heic" ? kLargeHeics : kLargePngs); ++i)
        paths.push_back(path(i, kind));
    return paths;
}

// One case in this process: every file decoded to the analysis size at once.
int peak_case(std::string_view kind) {
    start_image_libraries();
    const std::vector<std::string> paths = large_files(kind);
    std::atomic<size_t> decoded{0};
    const auto start = Clock::now();
    tessil::parallel_for_each(paths, [&](const std::string& path) {
        auto image = kind == "heic" ? decode_heic_image(path, DecodeSize::Analysis)
                                    : decode_image_file_oriented(path, DecodeSize::Analysis);
        if (image.is_error())
            std::fprintf(stderr, "%s: %s\n", path.c_str(), image.error().text().c_str());
        else
            decoded.fetch_add(1);
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%s: %zu of %zu files of %dx%d to the analysis size in %.1f s, peak RSS %.0f MiB",
                std::string(kind).c_str(), decoded.load(), paths.size(), kLargeSide, kLargeSide,
                seconds, static_cast<double>(bench::peak_resident_kib()) / 1024.0);
    if (kind == "heic")
        std::printf(", pixel budget high-water %.0f%% of %llu",
                    100.0 * static_cast<double>(decode_pixel_budget().high_water()) /
                        static_cast<double>(decode_pixel_budget().capacity()),
                    static_cast<unsigned long long>(decode_pixel_budget().capacity()));
    std::printf("\n");
    return decoded.load() == paths.size() ? 0 : 1;
}

// Each case runs in a fresh process, so that its peak is its own.
void peak_memory() {
    start_image_libraries();
    large_files("png");
    for (const char* kind : {"heic", "png"}) {
        std::fflush(stdout);
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl("/proc/self/exe", "bench_decode", "--peak-case", kind, nullptr);
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            std::fprintf(stderr, "the %s case failed\n", kind);
    }
}

void throughput() {
    const std::vector<std::string> photos = bench::benchmark_photos();
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    start_image_libraries();

    std::atomic<size_t> decoded{0};
    auto start = Clock::now();
    tessil::parallel_for_each(photos, [&](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> chars((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        auto image =
            decode_image_bytes_oriented(std::as_bytes(std::span(chars)), DecodeSize::Analysis);
        if (image.is_error())
            return;
        std::vector<float> tensor;
        siglip_preprocess(image.value().pixels, tensor);
        decoded.fetch_add(1);
    });
    const double ours = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("ours: %zu of %zu photos to 224 in %.2f s = %.1f images/s\n", decoded.load(),
                photos.size(), ours, photos.size() / ours);

    // The floor of any decode that measures the full-size pixels: each photo decoded whole and
    // only averaged, on the same pool.
    start = Clock::now();
    tessil::parallel_for_each(photos, [&](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> chars((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        try {
            (void)vips::VImage::new_from_buffer(
                chars.data(), chars.size(), "",
                vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL))
                .avg();
        } catch (const vips::VError&) {
        }
    });
    const double floor = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("full-size decode alone: %zu photos in %.2f s = %.1f images/s\n", photos.size(),
                floor, photos.size() / floor);

    const std::filesystem::path out =
        std::filesystem::temp_directory_path() / fmt::format("pw-thumbs-{}", getpid());
    std::filesystem::create_directories(out);
    const std::filesystem::path list = out / "files";
    {
        std::ofstream files(list);
        for (const std::string& path : photos)
            files << path << '\n';
    }
    start = Clock::now();
    bench::run_or_exit(
        fmt::format("xargs -P {} -n {} vipsthumbnail -s '224x224!' -o '{}/%s.v' < '{}'", cores,
                    (photos.size() + cores - 1) / cores, out.string(), list.string()));
    const double theirs = std::chrono::duration<double>(Clock::now() - start).count();
    std::filesystem::remove_all(out);
    std::printf("vipsthumbnail: %zu photos to 224 in %.2f s = %.1f images/s (%ld processes)\n",
                photos.size(), theirs, photos.size() / theirs, cores);
    std::printf("ratio: %.3f (full-size decode alone: %.3f); load %s\n", ours / theirs,
                floor / theirs, bench::load_average().c_str());
}

} // namespace

int main(int argc, char** argv) {
    const std::string_view part = argc > 1 ? argv[1] : "";
    if (part == "--peak-case" && argc > 2)
        return peak_case(argv[2]);
    if (part.empty() || part == "throughput")
        throughput();
    if (part.empty() || part == "peak")
        peak_memory();
    return 0;
}
