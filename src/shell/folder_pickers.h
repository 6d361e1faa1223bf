#pragma once

// The native folder pickers: the dialog runs on the main thread while the calling thread waits.

#include <filesystem>
#include <string>
#include <vector>

#include "tessil/result.h"

namespace pairwick {

class AppCore;

enum class PickerSelection { One, Many };

// Cancel gives an empty list; answers that are not local paths in UTF-8 are dropped. An error on
// the main thread (it would block the loop) and once the loop has ended.
tessil::ErrorOr<std::vector<std::filesystem::path>>
run_folder_picker(AppCore& core, std::string title, PickerSelection selection);

} // namespace pairwick
