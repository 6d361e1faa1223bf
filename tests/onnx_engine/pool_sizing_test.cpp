#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "onnx_engine/siglip_engine.h"

namespace pairwick {
namespace {

struct SizingCase {
    std::optional<std::string> nx_sessions;
    std::optional<std::string> nx_coreml;
    std::optional<unsigned> cores;
    size_t sessions;
    // Intra-op threads per session, as the pool line prints them: 0 leaves the runtime's
    // default.
    unsigned intra;
};

TEST(SiglipPoolSize, follows_sessions_coreml_and_cores) {
    const SizingCase cases[] = {
        // Default rule: clamp(cores / 3, 2, 4) sessions of cores / sessions threads.
        {{}, {}, 4u, 2, 2},
        {{}, {}, 8u, 2, 4},
        {{}, {}, 10u, 3, 3},
        {{}, {}, 12u, 4, 3},
        {{}, {}, 24u, 4, 6},
        {{}, {}, {}, 2, 2},
        {{}, {}, 0u, 2, 2},
        // One session with the runtime's default thread count.
        {"0", {}, 8u, 1, 0},
        {"1", {}, 8u, 1, 0},
        {"1", {}, {}, 1, 0},
        {"+3", {}, 8u, 3, 2},
        {"+6", {}, 12u, 6, 2},
        // The count is not capped by the cores.
        {"16", {}, 8u, 16, 1},
        {"1000", {}, 8u, 1000, 1},
        // Only a count whose slot list could not be held is cut.
        {"18446744073709551615", {}, {}, kMaxSessions, 1},
        // Not a number: the next rule decides.
        {" 3", {}, 8u, 2, 4},
        {"3 ", {}, 8u, 2, 4},
        {"-1", {}, 8u, 2, 4},
        {"abc", {}, 8u, 2, 4},
        {"", {}, 8u, 2, 4},
        {"+", {}, 8u, 2, 4},
        {"99999999999999999999", {}, 8u, 2, 4},
        {{}, "0", 8u, 1, 0},
        {"3", "0", 9u, 3, 3},
        {{}, "00", 8u, 2, 4},
        {{}, "false", 8u, 2, 4},
        {"-1", "0", 8u, 1, 0},
    };
    for (const SizingCase& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "NX_SESSIONS=" << c.nx_sessions.value_or("<unset>")
                     << " NX_COREML=" << c.nx_coreml.value_or("<unset>")
                     << " cores=" << (c.cores ? std::to_string(*c.cores) : "unknown"));
        SiglipPoolSize size = size_siglip_pool(c.nx_sessions, c.nx_coreml, c.cores);
        EXPECT_EQ(size.sessions, c.sessions);
        EXPECT_EQ(size.intra_threads, c.intra);
        EXPECT_EQ(size.cores, c.cores && *c.cores ? *c.cores : 4u);
    }
}

} // namespace
} // namespace pairwick
