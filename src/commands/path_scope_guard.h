#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessil/poison_mutex.h"
#include "tessil/result.h"

namespace pairwick {

struct CatalogueDb;
struct LastScan;

inline constexpr std::string_view kLastScanPoisoned = "last_scan mutex poisoned";
inline constexpr std::string_view kOutOfScope = "OUT_OF_SCOPE:";

// Admits only paths the application knows: a path with a catalogue row, or else (also when the
// catalogue query fails) exactly one of the last scan's paths. The first other path is refused
// with "OUT_OF_SCOPE:" and the path as given; a poisoned last-scan lock fails every call with
// "last_scan mutex poisoned". Texts are compared byte for byte. The two locks are never held
// together: the last scan's path set is shared out under its lock and read after it.
tessil::ErrorOr<void> check_paths_in_scope(CatalogueDb& db,
                                           tessil::PoisonMutex<std::optional<LastScan>>& last_scan,
                                           const std::vector<std::string>& paths);

} // namespace pairwick
