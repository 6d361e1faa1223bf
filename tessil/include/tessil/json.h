#pragma once

#include <nlohmann/json.hpp>

namespace tessil {

// Keys keep the order in which they were written: replies and records are read by people too.
using Json = nlohmann::ordered_json;

} // namespace tessil
