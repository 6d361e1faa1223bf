#include "app/diagnostics/debug_mode.h"

#include <cstring>
#include <mutex>
#include <string_view>

#include <unistd.h>

namespace pairwick {

bool debug_flag_from_environment(const char* const* environment) {
    if (!environment)
        return false;
    for (const char* const* entry = environment; *entry; ++entry) {
        std::string_view text(*entry);
        // Only the name counts; the invalid-UTF-8 replacement of the original cannot change an
        // ASCII comparison, so the bytes are compared as they are.
        std::string_view name = text.substr(0, text.find('='));
        if (name == "NX_DEBUG_LOG" || name == "NX_QUIT_TEST" || name.starts_with("NX_PROBE_"))
            return true;
    }
    return false;
}

bool init_debug_flag() {
    return debug_flag_from_environment(environ);
}

bool debug_log_enabled() {
    static std::once_flag once;
    static bool enabled = false;
    std::call_once(once, [] { enabled = init_debug_flag(); });
    return enabled;
}

} // namespace pairwick
