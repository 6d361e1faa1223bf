#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/catalogue_db.h"
#include "image_features/image_test_support.h"
#include "onnx_engine/siglip_test_models.h"
#include "scanner/last_scan.h"
#include "scanner/scan_driver.h"
#include "scanner_fixture.h"
#include "support/app_state_fixture.h"
#include "support/child_process.h"
#include "tessil/runtime.h"

namespace pairwick {
namespace {

namespace fs = std::filesystem;

// Prints every "processing" count on its own line, so the parent knows how far the stage got.
class PrintingSink final : public EventSink {
  public:
    tessil::ErrorOr<void> emit(std::string_view, const tessil::Json& payload) override {
        if (payload.value("messageKind", "") == "processing") {
            std::printf("processing %llu\n",
                        static_cast<unsigned long long>(payload.value("current", uint64_t{0})));
            std::fflush(stdout);
        }
        return {};
    }
};

// The child: one first scan of the photos under PW_SCAN_ROOT into the catalogue in
// PW_SCAN_DATA, until the parent kills it.
int run_scan_child(const char* root, const char* data) {
    auto opened = testing::scan_state_in(data);
    if (opened.is_error())
        return 3;
    auto state = opened.release_value();
    PrintingSink sink;
    ScanRequest request;
    request.window = &sink;
    request.context = state->scan_context();
    request.path_a = root;
    request.scan_photos = true;
    request.threshold = 0.9;
    auto result = tessil::block_on(run_scan(std::move(request)));
    return result.is_error() ? 4 : 0;
}

[[maybe_unused]] const bool kChildRan = [] {
    if (const char* root = std::getenv("PW_SCAN_ROOT"))
        _exit(run_scan_child(root, std::getenv("PW_SCAN_DATA")));
    return false;
}();

TEST(PhotoStageKill, a_scan_killed_in_its_photo_stage_keeps_the_rows_already_analysed) {
    constexpr int kPhotos = 2000;
    testing::TempFolder tmp;
    const fs::path root = tmp.path() / "photos", data = tmp.path() / "data";
    fs::create_directories(root);
    fs::create_directories(data);
    testing::make_small_photos(root.string(), kPhotos);

    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // The pipe's read end is close-on-exec, so the child holds only the write end.
    const pid_t child = testing::spawn_self(
        {"PW_SCAN_ROOT=" + root.string(), "PW_SCAN_DATA=" + data.string()}, out[1]);
    ASSERT_GT(child, 0);
    ::close(out[1]);

    // Killed once half the photos are analysed: long after the first batches were due.
    FILE* progress = ::fdopen(out[0], "r");
    unsigned long long current = 0;
    while (current < kPhotos / 2 && std::fscanf(progress, "processing %llu\n", &current) == 1) {
    }
    ::kill(child, SIGKILL);
    std::fclose(progress);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_GE(current, static_cast<unsigned long long>(kPhotos / 2))
        << "the child scan ended before it was killed";

    const std::string catalogue = (data / kCatalogueFileName).string();
    const uint64_t kept =
        std::stoull(testing::sqlite3_query(catalogue, "SELECT count(*) FROM metadata"));
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, uint64_t{kPhotos});
    // What was written is whole.
    EXPECT_EQ(testing::sqlite3_query(catalogue, "SELECT count(*) FROM metadata WHERE vector IS "
                                                "NULL OR dhash IS NULL OR length(phash) <> 64"),
              "0");
}

} // namespace
} // namespace pairwick
