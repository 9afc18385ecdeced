/*
 * Checks that the early-return macros unwrap a good value and turn a low-level error into the
 * caller's own error type through its converting constructor.
 */
#include "core/result.hpp"

#include <gtest/gtest.h>

namespace brisel {
namespace {

struct LowError {
  int n;
};
struct HighError {
  std::string code;
  HighError(LowError e) : code("low_" + std::to_string(e.n)) {}  // NOLINT: converting on purpose
};

Result<int, LowError> parse(int v) {
  if (v < 0) return fail(LowError{v});
  return v * 2;
}

Result<int, HighError> twice(int v) {
  BRISEL_TRY(int a, parse(v));
  BRISEL_TRY(int b, parse(a));
  return b;
}

Status<HighError> check(int v) {
  BRISEL_TRY_VOID(parse(v));
  return {};
}

TEST(Result, EarlyReturnConvertsTheErrorAndPassesValuesThrough) {
  // 3 becomes 6 and then 12; -4 fails in the first parse, so the second never runs.
  EXPECT_EQ(twice(3).value(), 12);
  auto bad = twice(-4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "low_-4");
  EXPECT_TRUE(check(1));
  EXPECT_EQ(check(-1).error().code, "low_-1");
}

}  // namespace
}  // namespace brisel
