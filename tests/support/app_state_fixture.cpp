/*
 * Opens the catalogue in a test's data folder and moves it into a shared application state whose
 * scan flags start out false.
 */
#include "support/app_state_fixture.h"

#include "db/catalogue_db.h"
#include "scanner/last_scan.h"

namespace pairwick::testing {

tessil::ErrorOr<std::shared_ptr<AppState>> app_state_in(const std::filesystem::path& data_dir,
                                                        std::string hls_base_url) {
    // A catalogue that fails to open ends the function here with its error, before any state is
    // built.
    auto db = TRY(open_catalogue((data_dir / kCatalogueFileName).string()));
    return std::make_shared<AppState>(AppState{
        .data_dir = data_dir,
        .hls_base_url = std::move(hls_base_url),
        .db = std::move(db),
        .engine = nullptr,
        .scan_cancel = std::make_shared<std::atomic<bool>>(false),
        .last_scan = std::make_shared<tessil::PoisonMutex<std::optional<LastScan>>>(std::nullopt),
        .scan_running = std::make_shared<std::atomic<bool>>(false),
    });
}

} // namespace pairwick::testing
