#pragma once

#include <memory>
#include <optional>

#include "media_server/media_access.h"
#include "scanner/last_scan.h"
#include "tessil/poison_mutex.h"

namespace pairwick {

// What the media server's access rules read of the application state: the catalogue and the
// roots of the last scan, taken under the last-scan lock one read at a time.
MediaAccess
media_access_of(std::shared_ptr<CatalogueDb> db,
                std::shared_ptr<tessil::PoisonMutex<std::optional<LastScan>>> last_scan);

} // namespace pairwick
