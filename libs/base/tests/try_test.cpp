
/*
 * Tests ZORVIK_TRY and ZORVIK_TRY_ASSIGN, which leave the enclosing function with the error of a
 * failed std::expected. Small functions that fail on demand are chained in both, pass_owned and
 * sum, and the tests check how far these got and which error came out.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "zorvik/base/try.hpp"

namespace {

struct Failure {
    std::string text;
};

// Failures of another error type convert on the way out.
struct Wider {
    // Implicit, so that a plain return can turn a Failure into a Wider; the prefix proves the
    // conversion ran.
    Wider(Failure f) : text("wider: " + f.text) {}  // NOLINT(google-explicit-constructor)
    std::string text;
};

std::expected<int, Failure> parse(const std::string& s) {
    if (s.empty()) return std::unexpected(Failure{"empty"});
    // The length is the value, so sum("ab", "cde") gives 2 + 3 = "5".
    return static_cast<int>(s.size());
}

std::expected<void, Failure> check(bool ok) {
    if (!ok) return std::unexpected(Failure{"not ok"});
    return {};
}

// The error carries a move-only payload, so it must be moved, not copied.
std::expected<int, std::unique_ptr<std::string>> owned(bool ok) {
    if (!ok) return std::unexpected(std::make_unique<std::string>("owned"));
    return 1;
}

// The step count tells which line returned: 0 for parse, 1 for check, 2 when both passed.
std::expected<std::string, Wider> both(const std::string& s, bool ok, int* steps) {
    ZORVIK_TRY(parse(s));
    ++*steps;
    ZORVIK_TRY(check(ok));
    ++*steps;
    return "done";
}

std::expected<void, std::unique_ptr<std::string>> pass_owned(bool ok) {
    ZORVIK_TRY(owned(ok));
    return {};
}

TEST(Try, TheFirstFailureEndsTheFunction) {
    struct Case {
        std::string input;
        bool ok;
        std::string error;
        int steps;
    } cases[] = {
        {"abc", true, "", 2},
        {"", true, "wider: empty", 0},
        {"abc", false, "wider: not ok", 1},
    };
    for (const auto& c : cases) {
        int steps = 0;
        auto r = both(c.input, c.ok, &steps);
        EXPECT_EQ(steps, c.steps) << c.input << c.ok;
        if (c.error.empty()) {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, "done");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, c.error);
        }
    }
}

// The value of a success is moved into the declaration, or assigned; two on
// one function's lines stay apart.
std::expected<std::string, Wider> sum(const std::string& a, const std::string& b) {
    ZORVIK_TRY_ASSIGN(int first, parse(a));
    int second = 0;
    ZORVIK_TRY_ASSIGN(second, parse(b));
    // The comma between the template arguments splits this expression for the preprocessor, so the
    // line also needs a macro that joins its later arguments again. The unique_ptr shows that the
    // value is moved.
    ZORVIK_TRY_ASSIGN(auto moved, std::expected<std::unique_ptr<int>, Failure>(std::make_unique<int>(first + second)));
    return std::to_string(*moved);
}

TEST(Try, AssignTakesTheValueOrReturnsTheError) {
    auto ok = sum("ab", "cde");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "5");
    auto r = sum("ab", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "wider: empty");
}

TEST(Try, AMoveOnlyErrorIsHandedOn) {
    EXPECT_TRUE(pass_owned(true));
    auto r = pass_owned(false);
    ASSERT_FALSE(r);
    EXPECT_EQ(*r.error(), "owned");
}

}  // namespace
