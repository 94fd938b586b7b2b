/*
 * Checks that durations are written in the largest fitting unit, without trailing zeros in the
 * decimals.
 */
#include "logging/duration_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace quenlith::logging {
namespace {

using namespace std::chrono_literals;

// From a minute on, fractions are cut off, not rounded: 75250ms gives "1m15s". The largest 64-bit
// count ends in 16.85 seconds and shows "16s". The sign goes before the whole text.
TEST(FormatDurationTest, UnitsDecimalsAndSigns) {
  const struct {
    std::chrono::nanoseconds in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\xc2\xb5s"},
      {12345ns, "12.345\xc2\xb5s"},
      {12300ns, "12.3\xc2\xb5s"},
      {1500us, "1.5ms"},
      {1ms, "1ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {2s, "2s"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {60s, "1m0s"},
      {60s + 1ns, "1m0s"},  // past a minute: whole seconds only
      {75250ms, "1m15s"},
      {59s + 999ms, "59.999s"},
      {1h + 5s, "1h0m5s"},
      {1h, "1h0m0s"},
      {26h + 3min + 4s + 999ms, "26h3m4s"},
      {-1500us, "-1.5ms"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count() << "ns";
  }
}

}  // namespace
}  // namespace quenlith::logging
