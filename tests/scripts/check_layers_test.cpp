#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/child_process.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using namespace pairwick::testing;

namespace {

// scripts/check-layers on the tree at `root`, with its standard error.
ProgramResult check_layers(const fs::path& root) {
    return run_program({std::string(PAIRWICK_SOURCE_DIR) + "/scripts/check-layers", root.string()});
}

// A copy of this checkout's layered folders and table, to plant includes into.
class LayeredTree : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path source = PAIRWICK_SOURCE_DIR;
        fs::copy_file(source / "layers.txt", tree / "layers.txt");
        for (const char* folder : {"src", "tessil", "tools"})
            fs::copy(source / folder, tree / folder, fs::copy_options::recursive);
    }

    TempFolder tree;
};

} // namespace

TEST_F(LayeredTree, this_tree_follows_its_layers) {
    const ProgramResult run = check_layers(tree.path());
    EXPECT_EQ(run.status, 0) << run.output;
}

TEST_F(LayeredTree, planted_includes_are_judged_by_the_table) {
    struct Case {
        const char* file;
        const char* include;
        bool allowed;
    };
    const Case cases[] = {
        // The domain never reaches up into the application or the window.
        {"src/db/planted.cpp", "app/app_state.h", false},
        {"src/scanner/planted.cpp", "shell/application.h", false},
        {"src/files/planted.h", "scanner/walk.h", false},
        {"tessil/src/planted.cpp", "db/catalogue_db.h", false},
        // A single allowed header does not open its whole folder.
        {"src/commands/planted.cpp", "app/setup_sequence.h", false},
        {"src/commands/planted.cpp", "app/app_state.h", true},
        {"src/scanner/planted.cpp", "clustering/cluster_items.h", true},
        {"src/app/planted.cpp", "app/upkeep/cache_pruning.h", true},
        // A subfolder with a row of its own is judged by that row.
        {"src/app/upkeep/planted.cpp", "commands/command_router.h", false},
        // A header generated from a template is judged by the template's folder.
        {"src/ipc/planted.cpp", "platform/product.h", false},
        {"src/files/planted.cpp", "platform/product.h", true},
        // An include that names no file of the tree (a system or generated header) is not judged.
        {"src/db/planted.cpp", "no_such/header.h", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " includes " + c.include);
        write_file(tree / c.file, std::string("#include \"") + c.include + "\"\n");
        const ProgramResult run = check_layers(tree.path());
        fs::remove(tree / c.file);
        if (c.allowed) {
            EXPECT_EQ(run.status, 0) << run.output;
        } else {
            EXPECT_EQ(run.status, 1) << run.output;
            EXPECT_NE(run.output.find(std::string(c.file) + ":1: "), std::string::npos)
                << run.output;
        }
    }
}

TEST_F(LayeredTree, a_folder_without_a_row_fails) {
    write_file(tree / "src/newcomer/thing.cpp", "#include \"tessil/result.h\"\n");
    const ProgramResult run = check_layers(tree.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("src/newcomer: no row in layers.txt"), std::string::npos)
        << run.output;
}
