/*
 * Checks DurationString against a table that covers each unit, trimmed fractions, negative values
 * and both int64 extremes.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <climits>

namespace vexa::base {
namespace {

using namespace std::chrono_literals;

TEST(DurationString, CompactUnits) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // LLONG_MIN is one nanosecond larger in magnitude than LLONG_MAX, so its case checks that the
  // negation works in unsigned arithmetic.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {40ns, "40ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {150ms, "150ms"},
      {2200us, "2.2ms"},
      {1s, "1s"},
      {2min, "2m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {12s + 11us, "12.000011s"},
      {-1500ms, "-1.5s"},
      {-40ns, "-40ns"},
      {100h, "100h0m0s"},
      {std::chrono::nanoseconds(LLONG_MAX), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(LLONG_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace vexa::base
