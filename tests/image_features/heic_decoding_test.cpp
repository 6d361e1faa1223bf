/*
 * Checks decode_heic_image under load and on paths that are not regular files. The first test
 * encodes photos of several sizes with heif-enc, decodes them in parallel against a small
 * PixelBudget, then repeats this with the process-wide budget. It compares sizes and bands, and
 * reads the budget's high-water mark and current use once the work is over. The second test runs
 * each decode in its own thread with a deadline, so that a blocked open shows up as a failure and
 * not as a test that hangs.
 */
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image_features/image_decoding.h"
#include "image_features/image_test_support.h"
#include "support/temp_folder.h"
#include "tessil/parallel.h"

namespace pairwick {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Describes one picture to encode; name becomes the file name and must therefore differ between
// samples in a folder.
struct HeicSample {
    std::string name;
    int width;
    int height;
    bool alpha;
};

// A HEIC of a real photo at `sample`'s size, made by the same encoder a user would have.
fs::path make_heic(const fs::path& folder, const HeicSample& sample) {
    vips::VImage photo = resize_exact(testing::load_sample("astronaut.png"), sample.width,
                                      sample.height, VIPS_KERNEL_LINEAR);
    // Adds a fourth band with the constant 160, a partly transparent alpha, so the encoder cannot
    // treat the picture as fully opaque.
    if (sample.alpha)
        photo = photo.bandjoin_const({160});
    const fs::path png = folder / (sample.name + ".png");
    const fs::path heic = folder / (sample.name + ".heic");
    photo.pngsave(png.c_str());
    testing::run_tool(fmt::format("heif-enc -q 60 '{}' -o '{}'", png.string(), heic.string()));
    return heic;
}

TEST(HeicDecoding, parallel_decodes_all_succeed_within_the_shared_pixel_budget) {
    testing::TempFolder folder;
    const std::vector<HeicSample> samples = {
        {"wide", 2000, 1333, false},
        {"odd", 451, 299, false},
        {"alpha", 333, 221, true},
        {"tall", 853, 1280, false},
    };
    std::vector<fs::path> paths;
    for (const HeicSample& sample : samples)
        paths.push_back(make_heic(folder.path(), sample));
    // Holds indices into samples, 0 1 2 3 repeated four times, which makes 16 decodes with large
    // and small pictures interleaved.
    std::vector<size_t> decodes;
    for (size_t round = 0; round < 4; ++round)
        for (size_t i = 0; i < samples.size(); ++i)
            decodes.push_back(i);

    // Room for the largest beside one of the others, so that most decodes must wait.
    PixelBudget budget(2000 * 1333 + 853 * 1280);
    // The budget holds 2,666,000 + 1,091,840 = 3,757,840 pixels. Two of the wide pictures together
    // have 5,332,000, so they cannot both hold their share at once.
    const auto results = tessil::parallel_map(decodes, [&](size_t i) {
        return decode_heic_image(paths[i], DecodeSize::Analysis, budget);
    });
    // Results come back in the order of the input, so decodes[k] tells which sample results[k]
    // belongs to.
    for (size_t k = 0; k < decodes.size(); ++k) {
        const HeicSample& sample = samples[decodes[k]];
        SCOPED_TRACE(sample.name);
        ASSERT_FALSE(results[k].is_error()) << results[k].error().text();
        EXPECT_EQ(results[k].value().width, static_cast<uint32_t>(sample.width));
        EXPECT_EQ(results[k].value().height, static_cast<uint32_t>(sample.height));
        // The result's own width and height are those of the original picture, while its pixels
        // are already reduced to the analysis size.
        const PixelSize analysis = analysis_size(sample.width, sample.height);
        EXPECT_EQ(results[k].value().pixels.width(), static_cast<int>(analysis.width));
        EXPECT_EQ(results[k].value().pixels.height(), static_cast<int>(analysis.height));
        EXPECT_EQ(results[k].value().pixels.bands(), sample.alpha ? 4 : 3);
    }
    // Reaching the size of the wide picture shows that decodes really drew on this budget; staying
    // within capacity shows that they waited for room.
    EXPECT_GE(budget.high_water(), 2000u * 1333u);
    EXPECT_LE(budget.high_water(), budget.capacity());
    // Every share must have been given back, or later decodes would find less room and could wait
    // forever.
    EXPECT_EQ(budget.in_use(), 0u);

    // A call that names no budget uses the process-wide one.
    const auto results_shared = tessil::parallel_map(
        decodes, [&](size_t i) { return decode_heic_image(paths[i], DecodeSize::Analysis); });
    for (const auto& result : results_shared)
        ASSERT_FALSE(result.is_error()) << result.error().text();
    // The shared budget outlives this test, so its high-water mark may include earlier decodes;
    // the bounds hold either way.
    EXPECT_GE(decode_pixel_budget().high_water(), 2000u * 1333u);
    EXPECT_LE(decode_pixel_budget().high_water(), decode_pixel_budget().capacity());
    EXPECT_EQ(decode_pixel_budget().in_use(), 0u);
}

TEST(HeicDecoding, what_is_not_a_regular_file_fails_promptly) {
    testing::TempFolder folder;
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so an
    // ordinary open would hang.
    ASSERT_EQ(::mkfifo((folder / "x.heic").c_str(), 0600), 0);
    fs::create_directory(folder / "folder.heic");
    struct Case {
        std::string name;
        fs::path path;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"FIFO", folder / "x.heic", "x.heic: not a regular file"},
        {"folder", folder / "folder.heic", "folder.heic: not a regular file"},
        {"missing", folder / "gone.heic", "gone.heic: No such file or directory"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        // The path is copied into the lambda, so the thread does not depend on the loop variable.
        auto decoding = std::async(std::launch::async, [path = entry.path] {
            return decode_heic_image(path, DecodeSize::Analysis);
        });
        // A hang is the failure; the deadline only has to end the test.
        if (decoding.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
            ADD_FAILURE() << "decoding blocked";
            // A writer frees a reader blocked in opening the FIFO.
            const int writer = ::open(entry.path.c_str(), O_WRONLY | O_NONBLOCK);
            // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody is reading, so
            // the descriptor can be negative and is closed just when it was opened.
            if (writer >= 0)
                ::close(writer);
        }
        // get waits for the thread to end, which is why a blocked reader has to be freed first.
        const auto decoded = decoding.get();
        ASSERT_TRUE(decoded.is_error());
        EXPECT_THAT(decoded.error().text(), HasSubstr(entry.failure));
    }
}

} // namespace
} // namespace pairwick
