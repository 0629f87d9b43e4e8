/*
 * Runs format_duration over a table of durations and exact texts, chosen around the unit changes,
 * the fraction's zeros and both ends of the 64-bit range. A separate test fixes the bytes of the
 * micro sign.
 */
#include "base/duration_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace tavrel::base {
namespace duration_text_test {

using namespace std::chrono_literals;

struct DurationCase {
  std::chrono::nanoseconds d;
  const char* text;
  const char* why;
};

// The fraction is written from its highest place until nothing remains. 1500ns is 1 whole and 500
// left, so one digit gives 1.5; 1001ns leaves 1, which needs the places 100, 10 and 1 and gives
// 1.001.
const DurationCase kCases[] = {
    {0ns, "0ns", "zero takes the smallest unit"},
    {7ns, "7ns", ""},
    {999ns, "999ns", ""},
    {1us, "1\u00b5s", "micro sign U+00B5"},
    {20us, "20\u00b5s", ""},
    {1500ns, "1.5\u00b5s", ""},
    {1001ns, "1.001\u00b5s", "inner zeros of the fraction kept"},
    {999999ns, "999.999\u00b5s", ""},
    {1ms, "1ms", ""},
    {250ms, "250ms", ""},
    {1500us, "1.5ms", ""},
    {1000001ns, "1.000001ms", "fraction down to the nanosecond"},
    {999999999ns, "999.999999ms", "just below a second"},
    {1s, "1s", ""},
    {30s, "30s", ""},
    {1500ms, "1.5s", ""},
    {1000000001ns, "1.000000001s", ""},
    {90s, "90s", "seconds never become minutes"},
    {3600s, "3600s", ""},
    {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()), "9223372036.854775807s",
     "the largest duration"},
    {-1500ms, "-1.5s", "a negative duration shows its magnitude after a minus"},
    {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()), "-9223372036.854775808s",
     "the most negative count has no positive counterpart"},
};

TEST(DurationText, Table) {
  for (const DurationCase& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(format_duration(c.d), c.text);
  }
}

TEST(DurationText, MicroSignIsTwoBytesOfUtf8) {
  EXPECT_EQ(format_duration(20us), "20\xC2\xB5s");
}

}  // namespace duration_text_test
}  // namespace tavrel::base
