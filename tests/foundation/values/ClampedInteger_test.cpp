#include "foundation/values/ClampedInteger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tarsel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each real into each integer type the callers use: inside the range the
// fraction goes toward zero; past an end (by a little or by 1e300) the end;
// NaN the fallback. Under the sanitizer build a plain conversion of any of
// the out-of-range rows stops the test.
TEST(ClampedInteger, RealsIntoEachTypeKeepTheValueOrTheNearerEnd) {
  constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
  constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
  constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();
  struct Case {
    double value;
    std::int64_t as64;
    std::uint64_t asU64;
    std::int32_t as32;
  } cases[] = {
      {0.0, 0, 0, 0},
      {-0.0, 0, 0, 0},
      {75.9, 75, 75, 75},
      {-75.9, -75, 0, -75},
      {-0.5, 0, 0, 0},
      {2147483647.0, 2147483647, 2147483647, kMax32},
      {2147483648.0, 2147483648, 2147483648u, kMax32},
      {-2147483648.0, -2147483648LL, 0, kMin32},
      {-2147483649.0, -2147483649LL, 0, kMin32},
      {9007199254740993.0, 9007199254740992, 9007199254740992u, kMax32},
      {9223372036854774784.0, 9223372036854774784, 9223372036854774784u, kMax32},  // largest double below 2^63
      {9223372036854775808.0, kMax64, 9223372036854775808u, kMax32},               // 2^63
      {-9223372036854775808.0, kMin64, 0, kMin32},                                 // -2^63: exact
      {-9223372036854777856.0, kMin64, 0, kMin32},                                 // next below -2^63
      {18446744073709549568.0, kMax64, 18446744073709549568u, kMax32},            // largest below 2^64
      {18446744073709551616.0, kMax64, kMaxU64, kMax32},                           // 2^64
      {1e300, kMax64, kMaxU64, kMax32},
      {-1e300, kMin64, 0, kMin32},
      {kInf, kMax64, kMaxU64, kMax32},
      {-kInf, kMin64, 0, kMin32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(clampedInteger<std::int64_t>(c.value), c.as64);
    EXPECT_EQ(clampedInteger<std::uint64_t>(c.value), c.asU64);
    EXPECT_EQ(clampedInteger<std::int32_t>(c.value), c.as32);
  }
  EXPECT_EQ(clampedInteger<std::int64_t>(kNaN), 0);
  EXPECT_EQ(clampedInteger<std::int64_t>(kNaN, -1), -1);
  EXPECT_EQ(clampedInteger<std::uint64_t>(kNaN, 7), 7u);
  EXPECT_EQ(clampedInteger<int>(-kNaN, 3), 3);
}

}  // namespace
}  // namespace tarsel
