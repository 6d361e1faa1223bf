#pragma once

#include <string>
#include <vector>

#include "db/catalogue_row.h"

namespace pairwick {

// The scan's videos for the HLS prewarm, in row order: a positive duration, no audio print
// ("afp:") for a digest, and a file the webview cannot play as it is.
std::vector<std::string> videos_to_prewarm(const std::vector<CatalogueRow>& rows);

} // namespace pairwick
