#pragma once

#include <string_view>

namespace pairwick {

// Component-wise prefix test: the root's components are the first components of the path. A
// path equal to the root counts; "/a/photos2" does not lie under "/a/photos". Repeated and
// trailing separators and interior "." components are ignored.
bool path_starts_with(std::string_view path, std::string_view root);

} // namespace pairwick
