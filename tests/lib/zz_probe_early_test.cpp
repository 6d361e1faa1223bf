/*
 * An error returned by a coroutine that has not awaited anything must reach the caller of block_on
 * with its text unchanged.
 */
#include <gtest/gtest.h>
#include "tessil/runtime.h"
#include "tessil/json.h"
namespace {
tessil::Task<tessil::ErrorOr<tessil::Json>> early(bool fail) {
    if (fail)
        co_return tessil::Error("last_scan mutex poisoned");
    co_return tessil::Json::array();
}
TEST(ProbeEarly, error_before_first_await) {
    auto r = tessil::block_on(early(true));
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error().text(), "last_scan mutex poisoned");
}
}
