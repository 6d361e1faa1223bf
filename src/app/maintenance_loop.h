#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "tessil/runtime.h"

namespace pairwick {

struct CatalogueDb;

inline constexpr std::chrono::seconds kMaintenancePeriod{60};

// Starts maintenance_loop detached on the shared runtime. Called once by start-up.
void spawn_maintenance_loop(std::filesystem::path data_dir, std::shared_ptr<CatalogueDb> db,
                            std::chrono::steady_clock::duration period = kMaintenancePeriod);

// Sleeps `period`, wakes, and again, for ever. The first wake comes one period after the start.
tessil::Task<void> maintenance_loop(std::filesystem::path data_dir, std::shared_ptr<CatalogueDb> db,
                                    std::chrono::steady_clock::duration period);

// One wake: reaps finished encoders; on every tenth wake (counted in `wakes`) also starts the
// cache pruning and, with a catalogue, its VACUUM check on the blocking pool, neither waited for.
void maintenance_wake(std::atomic<uint32_t>& wakes, const std::filesystem::path& data_dir,
                      const std::shared_ptr<CatalogueDb>& db);

} // namespace pairwick
