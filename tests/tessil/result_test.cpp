/*
 * Checks the type that holds either a value or an error, from early return through wrong access to
 * a copy that fails halfway. Small helpers return errors through TRY, and the tests look at what
 * arrives at the outermost caller. For the failing copy the program's allocation functions are
 * replaced, and a per-thread flag makes them refuse, so other threads go on allocating. A counter
 * of live objects then shows whether the old value survived.
 */
#include "tessil/result.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

using tessil::Error;
using tessil::ErrorOr;

namespace {

// While set on a thread, every allocation of that thread fails (see operator new below).
thread_local bool t_allocations_fail = false;

// Keep the scope as small as the statement under test, since everything else on the thread fails
// to allocate too. Scopes do not nest: the inner one would switch allocation on again when it
// ends.
class FailingAllocations {
  public:
    FailingAllocations() { t_allocations_fail = true; }
    ~FailingAllocations() { t_allocations_fail = false; }
};

// Counts the live copies, so a test sees whether a held value is still there.
struct Counted {
    // The counter is a plain int, so objects of this type must stay on one thread.
    static inline int live = 0;
    Counted() { ++live; }
    // Declaring the copy constructor leaves the type without a move constructor, so a move is a
    // copy and is counted as one.
    Counted(const Counted&) { ++live; }
    ~Counted() { --live; }
};

ErrorOr<int> parse_digit(char c) {
    if (c < '0' || c > '9')
        return Error::formatted("not a digit: {}", c);
    return c - '0';
}

// TRY leaves the function at the first error: "1x3" adds 1, stops at the x and does not look at
// the 3. An empty text gives 0.
ErrorOr<int> sum_digits(std::string_view text) {
    int sum = 0;
    for (char c : text)
        sum += TRY(parse_digit(c));
    return sum;
}

// A negative odd number is refused too, since -3 % 2 is -1 and not zero.
ErrorOr<void> require_even(int n) {
    if (n % 2)
        return Error("odd");
    return {};
}

ErrorOr<std::unique_ptr<int>> boxed(int n) {
    TRY(require_even(n));
    return std::make_unique<int>(n);
}

} // namespace

TEST(ErrorOr, try_returns_the_first_error_and_yields_values) {
    EXPECT_EQ(sum_digits("123").value(), 6);
    auto failed = sum_digits("1x3");
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error().text(), "not a digit: x");
}

TEST(ErrorOr, carries_move_only_values_and_void) {
    auto ok = boxed(4);
    ASSERT_FALSE(ok.is_error());
    EXPECT_EQ(*ok.release_value(), 4);
    EXPECT_EQ(boxed(3).error().text(), "odd");
}

TEST(ErrorOr, wrong_access_is_a_panic_in_every_build) {
    // The braces are filled with the name of the access when a case is compared, which is why that
    // format call needs fmt::runtime.
    const std::string held_error = "ErrorOr::{} called while it holds an error";
    const std::string held_value = "ErrorOr::{} called while it holds a value";
    struct Case {
        const char* access;
        // A reference, so the two templates above must outlive the table.
        const std::string& expected;
        std::function<void()> call;
    };
    // The second entry calls value() on a const object to reach the const overload, and the last
    // three repeat the checks for void.
    const std::vector<Case> cases = {
        {"value()", held_error, [] { (void)ErrorOr<int>(Error("no")).value(); }},
        {"value()", held_error,
         [] {
             const ErrorOr<int> failed = Error("no");
             (void)failed.value();
         }},
        {"release_value()", held_error, [] { (void)ErrorOr<int>(Error("no")).release_value(); }},
        {"error()", held_value, [] { (void)ErrorOr<int>(1).error(); }},
        {"release_error()", held_value, [] { (void)ErrorOr<int>(1).release_error(); }},
        {"release_value()", held_error, [] { ErrorOr<void>(Error("no")).release_value(); }},
        {"error()", held_value, [] { (void)ErrorOr<void>().error(); }},
        {"release_error()", held_value, [] { (void)ErrorOr<void>().release_error(); }},
    };
    auto previous = tessil::take_panic_hook();
    tessil::set_panic_hook([](const tessil::PanicInfo&) {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.access);
        try {
            c.call();
            ADD_FAILURE() << "no panic";
        } catch (const tessil::PanicException& panic) {
            EXPECT_EQ(panic.info().message, fmt::format(fmt::runtime(c.expected), c.access));
        }
    }
    tessil::set_panic_hook(std::move(previous));
}

// The two-optionals form dropped the value before copying the error in, so a copy that failed
// left neither; the variant makes its copy first and keeps the value.
TEST(ErrorOr, a_failed_assignment_keeps_the_value_rather_than_holding_neither) {
    {
        ErrorOr<Counted> target = Counted();
        // The text must be too long for the string's internal buffer. A short one would be copied
        // without allocating, and nothing would fail.
        const ErrorOr<Counted> source = Error("a text too long to sit inside the string itself");
        ASSERT_EQ(Counted::live, 1);
        // The flag is cleared while the exception unwinds out of the inner block, so the checks
        // that follow can allocate again.
        EXPECT_THROW(
            {
                FailingAllocations failing;
                target = source;
            },
            std::bad_alloc);
        EXPECT_FALSE(target.is_error());
        EXPECT_EQ(Counted::live, 1) << "the held value was destroyed";
    }
    EXPECT_EQ(Counted::live, 0);
}

TEST(ErrorOr, an_error_of_another_type_never_becomes_a_value) {
    // Through ErrorOr's explicit operator bool the old constructor turned an error into `false`.
    static_assert(!std::is_constructible_v<ErrorOr<bool>, ErrorOr<int>>);
    static_assert(!std::is_convertible_v<ErrorOr<int>, ErrorOr<bool>>);
    // Wrapping is still allowed when the inner type matches exactly, so below the outer object
    // holds a value, and that value is the error.
    static_assert(std::is_constructible_v<ErrorOr<ErrorOr<int>>, ErrorOr<int>>);
    ErrorOr<ErrorOr<int>> nested = ErrorOr<int>(Error("inner"));
    ASSERT_FALSE(nested.is_error());
    EXPECT_EQ(nested.value().error().text(), "inner");
}

TEST(ErrorOr, prefixing_an_error_puts_the_prefix_and_a_colon_before_its_text) {
    const Error error("disk gone");
    EXPECT_EQ(Error::prefixed("Exact copy check failed", error).text(),
              "Exact copy check failed: disk gone");
    EXPECT_EQ(error.with_prefix("/a/b.jpg").text(), "/a/b.jpg: disk gone");
    // An empty text still gets the colon and the space.
    EXPECT_EQ(Error("").with_prefix("empty").text(), "empty: ");
}

// Replaced for FailingAllocations; otherwise the ordinary allocation.
void* operator new(std::size_t size) {
    // A request for zero bytes becomes one, because malloc(0) may return null while operator new
    // must not. A null from malloc falls through to the throw.
    if (!t_allocations_fail) {
        if (void* block = std::malloc(size ? size : 1))
            return block;
    }
    throw std::bad_alloc();
}

// Memory from the replaced operator new comes from malloc, so both forms of delete must hand it to
// free.
void operator delete(void* block) noexcept {
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
