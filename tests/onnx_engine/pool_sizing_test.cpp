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
    unsigned intra;
    // What the pool line prints as intra: 0 where the runtime's default is meant.
    unsigned pool_line_intra;
};

TEST(SiglipPoolSize, follows_sessions_coreml_and_cores) {
    const SizingCase cases[] = {
        // Default rule: clamp(cores / 3, 2, 4) sessions of cores / sessions threads.
        {{}, {}, 4u, 2, 2, 2},
        {{}, {}, 8u, 2, 4, 4},
        {{}, {}, 10u, 3, 3, 3},
        {{}, {}, 12u, 4, 3, 3},
        {{}, {}, 24u, 4, 6, 6},
        {{}, {}, {}, 2, 2, 2},
        {{}, {}, 0u, 2, 2, 2},
        // One session: the runtime default (0) is replaced by the whole core budget; the pool line
        // still shows 0.
        {"0", {}, 8u, 1, 8, 0},
        {"1", {}, 8u, 1, 8, 0},
        {"1", {}, {}, 1, 4, 0},
        {"+3", {}, 8u, 3, 2, 2},
        {"+6", {}, 12u, 6, 2, 2},
        {"16", {}, 8u, 16, 1, 1},
        // Capped at four sessions per core: each session holds the whole model.
        {"1000", {}, 8u, 32, 1, 1},
        {"18446744073709551615", {}, {}, 16, 1, 1},
        // Not a number: the next rule decides.
        {" 3", {}, 8u, 2, 4, 4},
        {"3 ", {}, 8u, 2, 4, 4},
        {"-1", {}, 8u, 2, 4, 4},
        {"abc", {}, 8u, 2, 4, 4},
        {"", {}, 8u, 2, 4, 4},
        {"+", {}, 8u, 2, 4, 4},
        {"99999999999999999999", {}, 8u, 2, 4, 4},
        {{}, "0", 8u, 1, 8, 0},
        {"3", "0", 9u, 3, 3, 3},
        {{}, "00", 8u, 2, 4, 4},
        {{}, "false", 8u, 2, 4, 4},
        {"-1", "0", 8u, 1, 8, 0},
    };
    for (const SizingCase& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "NX_SESSIONS=" << c.nx_sessions.value_or("<unset>")
                     << " NX_COREML=" << c.nx_coreml.value_or("<unset>")
                     << " cores=" << (c.cores ? std::to_string(*c.cores) : "unknown"));
        SiglipPoolSize size = size_siglip_pool(c.nx_sessions, c.nx_coreml, c.cores);
        EXPECT_EQ(size.sessions, c.sessions);
        EXPECT_EQ(size.intra_threads, c.intra);
        EXPECT_EQ(size.pool_line_intra, c.pool_line_intra);
        EXPECT_EQ(size.cores, c.cores && *c.cores ? *c.cores : 4u);
    }
}

} // namespace
} // namespace pairwick
