#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/child_process.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using namespace pairwick::testing;

namespace {

void write_script(const fs::path& path, const std::string& body) {
    write_file(path, "#!/usr/bin/env bash\n" + body);
    fs::permissions(path, fs::perms::owner_all);
}

// A copy of scripts/test beside stand-ins for what it calls: set-up and the layer check pass,
// `build` fails for the kinds listed in `failing_builds` (after configuring, as a compile error
// does), and a `ctest` run whose tree and arguments match the pattern `failing_suite` fails with
// one failed test; each call is noted in calls.log.
class TestScript : public ::testing::Test {
  protected:
    ProgramResult run(const std::string& failing_builds, const std::string& failing_suite) {
        fs::create_directories(tree / "scripts");
        fs::copy_file(fs::path(PAIRWICK_SOURCE_DIR) / "scripts/test", tree / "scripts/test");
        write_script(tree / "scripts/setup", "exit 0\n");
        write_script(tree / "scripts/check-layers", "exit 0\n");
        write_script(tree / "scripts/build",
                     "root=$(cd \"$(dirname \"$0\")/..\" && pwd)\n"
                     "mkdir -p \"$root/build/$1\" && touch \"$root/build/$1/CTestTestfile.cmake\"\n"
                     "echo \"build $1\" >>\"$root/calls.log\"\n"
                     "case ' " +
                         failing_builds + " ' in *\" $1 \"*) exit 1 ;; esac\n");
        write_script(tree / "bin/ctest",
                     "kind=$(basename \"$PWD\")\n"
                     "echo \"ctest $kind $*\" >>../../calls.log\n"
                     "case \"$kind $*\" in " +
                         failing_suite +
                         ")\n"
                         "  mkdir -p Testing/Temporary\n"
                         "  echo \"7:Broken.in_$kind\" >Testing/Temporary/LastTestsFailed.log\n"
                         "  exit 8 ;;\n"
                         "esac\n");
        const std::string path = (tree / "bin").string() + ":" + ::getenv("PATH");
        return run_program(
            {"/usr/bin/env", "PATH=" + path, "PAIRWICK_JOBS=2", (tree / "scripts/test").string()});
    }

    std::string calls() { return read_file(tree / "calls.log"); }

    TempFolder tree;
};

} // namespace

TEST_F(TestScript, every_phase_runs_and_the_failures_are_listed_together) {
    const ProgramResult result = run("asan", "'release --output-on-failure -j 2 -E '*");
    EXPECT_EQ(result.status, 1) << result.output;
    // The ASan tree's broken build still leaves its other tests and the release tree to run.
    EXPECT_EQ(calls(), "build asan\n"
                       "ctest asan --output-on-failure -j 2 -LE window|slow\n"
                       "build release\n"
                       "ctest release --output-on-failure -j 2 -E ^web_\n"
                       "ctest release --output-on-failure -j 2 -R ^web_\n");
    EXPECT_NE(result.output.find("2 failure(s):\n"
                                 "  asan build\n"
                                 "  release: Broken.in_release\n"),
              std::string::npos)
        << result.output;
}

TEST_F(TestScript, a_run_without_failures_ends_with_status_0) {
    const ProgramResult result = run("", "no-such-tree");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("every phase passed"), std::string::npos) << result.output;
}
