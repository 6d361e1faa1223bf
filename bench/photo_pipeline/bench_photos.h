/*
 * Prepares the input files of the photo benchmarks by running the project's scripts through the
 * shell and by cropping, scaling and re-encoding sample pictures in parallel. Each function that
 * prepares files returns their paths and ends the process if its script fails, so callers need no
 * error check. Finished photos are kept between runs and recognised by a marker file, while the
 * scripts run on each call. Two small helpers parse command-line arguments and read the process's
 * memory use.
 */
#pragma once

// Sample photos and models for the photo benchmarks, made at run time in the build tree.

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <vips/vips8>

#include "../support/bench_support.h"
#include "image_features/image_libraries.h"
#include "tessil/parallel.h"

namespace pairwick::bench {

namespace fs = std::filesystem;

inline void run_or_exit(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// 200 distinct JPEGs of 4 to 8 megapixels re-encoded from the real photos of python3-skimage.
inline std::vector<std::string> benchmark_photos(size_t count = 200) {
    const fs::path samples = fs::path(PAIRWICK_BINARY_DIR) / "samples";
    run_or_exit(fmt::format("'{}/tests/image_features/fetch-samples' '{}'", PAIRWICK_SOURCE_DIR,
                            samples.string()));
    const fs::path folder = fs::path(PAIRWICK_BINARY_DIR) / "bench-photos";
    // The count is part of the marker's name, so a folder finished for 50 photos does not pass as
    // finished for 200.
    const fs::path marker = folder / fmt::format(".complete-{}", count);
    std::vector<std::string> paths;
    for (size_t i = 0; i < count; ++i)
        paths.push_back((folder / fmt::format("photo{:03}.jpg", i)).string());
    if (fs::exists(marker))
        return paths;
    fs::create_directories(folder);
    start_image_libraries();
    const char* sources[] = {"astronaut.png",         "coffee.png",          "chelsea.png",
                             "motorcycle_left.png",   "rocket.jpg",          "retina.jpg",
                             "hubble_deep_field.jpg", "motorcycle_right.png"};
    const int sizes[][2] = {{2400, 1800}, {2560, 1920}, {3000, 2000}, {3264, 2448}, {2048, 2048}};
    std::vector<size_t> indices(count);
    for (size_t i = 0; i < count; ++i)
        indices[i] = i;
    // Every choice below depends on i alone, so neither thread order nor the count changes what
    // photo i looks like.
    tessil::parallel_for_each(indices, [&](size_t i) {
        vips::VImage source = vips::VImage::new_from_file((samples / sources[i % 8]).c_str());
        if (source.has_alpha())
            source = source.flatten();
        // A different crop per file, so that no two files share content.
        const int trim = static_cast<int>(i / 8) % 20;
        // Takes trim columns off each side and trim rows off the height, half of them at the top:
        // i = 24 gives trim 3, so 3 columns left and right, 1 row above and 2 below.
        source = source.crop(trim, trim / 2, source.width() - 2 * trim, source.height() - trim);
        const int* size = sizes[i % 5];
        bool portrait = (i % 7) == 3;
        const int width = portrait ? size[1] : size[0];
        const int height = portrait ? size[0] : size[1];
        // The two axes scale separately to hit the exact size, without keeping the aspect ratio:
        // 600x400 to 2400x1800 scales by 4 across and 4.5 down.
        vips::VImage big = source.resize(
            static_cast<double>(width) / source.width(),
            vips::VImage::option()->set("vscale", static_cast<double>(height) / source.height()));
        big.jpegsave(paths[i].c_str(),
                     vips::VImage::option()->set("Q", 80 + static_cast<int>(i % 15)));
    });
    // Creates the empty marker only after every photo is written, so an interrupted run starts
    // over next time.
    std::ofstream{marker};
    return paths;
}

// The SigLIP-base-shaped model with random weights (343 MB), generated once per build tree.
inline fs::path benchmark_model() {
    const fs::path folder = fs::path(PAIRWICK_BINARY_DIR) / "bench-models";
    run_or_exit(fmt::format("/usr/bin/python3 '{}/scripts/make-test-models' '{}' --vit",
                            PAIRWICK_SOURCE_DIR, folder.string()));
    return folder / "vit_b16_random.onnx";
}

// The tiny stand-in model of the tests.
inline fs::path thumb_model() {
    const fs::path folder = fs::path(PAIRWICK_BINARY_DIR) / "bench-models";
    run_or_exit(fmt::format("/usr/bin/python3 '{}/scripts/make-test-models' '{}'",
                            PAIRWICK_SOURCE_DIR, folder.string()));
    return folder / "thumb768.onnx";
}

// The arguments "[count] [--thumb]" of the stage benchmarks.
struct StageBenchArgs {
    size_t count;
    bool thumb{false};
};
inline StageBenchArgs stage_bench_args(int argc, char** argv, size_t default_count) {
    StageBenchArgs args{default_count};
    // Order is free and the last number wins; text that is no number makes std::stoul throw.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--thumb")
            args.thumb = true;
        else
            args.count = std::stoul(arg);
    }
    return args;
}

inline uint64_t resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // In a line such as "VmRSS:   1234 kB", std::stoull skips the blanks after the label and stops
    // before the unit. Without such a line the result is 0.
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6));
    return 0;
}

} // namespace pairwick::bench
