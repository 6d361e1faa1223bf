// Decode-to-224 throughput: our reduced-size decode, EXIF turn, 1280 pre-scale and 224 model
// input for every photo on the data-parallel pool, against `vipsthumbnail` making 224 x 224
// thumbnails of the same files with as many processes as cores.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "image_features/image_decoding.h"
#include "image_features/siglip_embedding.h"
#include "photo_pipeline/bench_photos.h"

using namespace pairwick;
using Clock = std::chrono::steady_clock;

int main() {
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
    std::printf("ratio: %.3f\n", ours / theirs);
    return 0;
}
