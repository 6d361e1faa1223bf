#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/models_dir.h"
#include "app/prepare_model_command.h"

namespace fs = std::filesystem;
using namespace pairwick;

// A plain `prepare-model` must put the model where the application reads it, whatever the
// current folder; a folder given, the empty one included, is used as it stands.
TEST(PrepareModelFolder, defaults_to_the_models_folder_the_application_reads) {
    fs::path read_by_app = resolve_models_dir();
    ASSERT_TRUE(read_by_app.is_absolute()) << read_by_app;
    EXPECT_EQ(prepare_model_folder(std::nullopt), read_by_app);

    struct Case {
        std::string given;
        fs::path used;
    };
    for (const auto& [given, used] :
         {Case{"", ""}, Case{"models", "models"}, Case{"/srv/models", "/srv/models"}}) {
        SCOPED_TRACE(given);
        EXPECT_EQ(prepare_model_folder(given), used);
    }
}
