/*
 * Runs scripts/ensure-model against a fake program in a temporary folder and checks when it
 * fetches the model and what it prints. A test calls make_program first, because the script is
 * handed that path; ensure_model then runs the script, and calls() tells what the fake was asked
 * to do. The model file is the state they share: the fake creates it, the script judges it by its
 * size and the last test resizes it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/child_process.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using namespace pairwick::testing;

namespace {

// Equal to 300 * 1024 * 1024. The last test expects a file one byte shorter to count as
// incomplete.
constexpr uintmax_t kModelBytes = 314572800;

// A stand-in for the program: records its arguments, then fails its download with a reason or
// writes a model of full size.
class StandIn : public ::testing::Test {
  protected:
    // The fake finds its own folder from $0, so its log and model land in `bin` whatever the
    // working directory is. It logs the call before the rest runs, so a failed download is
    // recorded too.
    void make_program(bool download_works) {
        fs::create_directories(bin);
        const std::string body =
            download_works
                ? "mkdir -p \"$(dirname \"$0\")/models\" && truncate -s " +
                      std::to_string(kModelBytes) +
                      " \"$(dirname \"$0\")/models/siglip_vision.onnx\""
                : "echo 'prepare-model: Could not resolve host: huggingface.co' >&2; exit 1";
        write_file(program(),
                   "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/calls\"\n" + body + "\n");
        fs::permissions(program(), fs::perms::owner_all);
    }

    fs::path program() const { return bin / "pairwick"; }
    fs::path model() const { return bin / "models" / "siglip_vision.onnx"; }
    // Empty when the program was not run, since the log only appears with the first call.
    std::string calls() const { return fs::exists(bin / "calls") ? read_file(bin / "calls") : ""; }

    ProgramResult ensure_model() const {
        return run_program(
            {std::string(PAIRWICK_SOURCE_DIR) + "/scripts/ensure-model", program().string()});
    }

    TempFolder root;
    // Initialised from `root`, so it must stay declared after it.
    fs::path bin = root / "bin";
};

} // namespace

TEST_F(StandIn, a_missing_model_is_fetched_before_the_window_opens) {
    make_program(true);
    const ProgramResult run = ensure_model();
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(calls(), "prepare-model\n");
    ASSERT_TRUE(fs::exists(model()));
    EXPECT_EQ(fs::file_size(model()), kModelBytes);
    EXPECT_EQ(run.output.find("could not be fetched"), std::string::npos) << run.output;
}

TEST_F(StandIn, a_failed_download_says_why_and_lets_the_window_open) {
    make_program(false);
    const ProgramResult run = ensure_model();
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(calls(), "prepare-model\n");
    EXPECT_NE(run.output.find("Could not resolve host: huggingface.co"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("the model could not be fetched"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(program().string() + " prepare-model"), std::string::npos)
        << run.output;
}

TEST_F(StandIn, a_complete_model_is_left_alone_and_a_short_one_fetched_again) {
    make_program(true);
    fs::create_directories(model().parent_path());
    // resize_file needs an existing file, so an empty one is written first.
    write_file(model(), "");
    fs::resize_file(model(), kModelBytes);
    EXPECT_EQ(ensure_model().status, 0);
    EXPECT_EQ(calls(), "");
    fs::resize_file(model(), kModelBytes - 1);
    EXPECT_EQ(ensure_model().status, 0);
    EXPECT_EQ(calls(), "prepare-model\n");
}
