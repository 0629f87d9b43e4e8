/*
 * Checks the three conversions a client timeout goes through: the seconds argument to an optional
 * duration, that duration to whole milliseconds for a request, and to the text used in timeout
 * messages. The cases sit at the edges of each rule, where no timeout and a timeout of zero length
 * must stay distinct.
 */
#include "python/client/client_timeout.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tavrel::python {
namespace client_timeout_test {

TEST(ClientTimeoutTest, NoneAndZeroMeanNoTimeoutAndOnlyFiniteNonNegativeValuesPass) {
  for (const std::optional<double> none : {std::optional<double>{}, std::optional<double>{0.0},
                                           std::optional<double>{-0.0}}) {
    auto timeout = timeout_from_seconds(none, "timeout_seconds");
    ASSERT_TRUE(timeout.has_value());
    EXPECT_FALSE(timeout->has_value());
    EXPECT_EQ(request_timeout_ms(*timeout), 0);
  }
  // The last value is 2^64, one past the largest second count a 64-bit field can hold; -1e-9 shows
  // that a tiny negative is refused, not rounded to zero.
  for (const double refused : {-1.0, -1e-9, std::nan(""), std::numeric_limits<double>::infinity(),
                               18446744073709551616.0}) {
    auto timeout = timeout_from_seconds(refused, "request_timeout_seconds");
    ASSERT_FALSE(timeout.has_value()) << refused;
    EXPECT_EQ(timeout.error(), (PyExceptionValue{PyExceptionKind::ValueError,
                                                 "request_timeout_seconds must be a non-negative finite float or None"}));
  }
}

TEST(ClientTimeoutTest, RequestMillisecondsTruncateAndSaturate) {
  struct Case {
    double seconds;
    std::int64_t millis;
  };
  // 0.0019 s is 1.9 ms and truncates to 1. 1.8e19 s is still below 2^64 s, so it is accepted, but
  // its 1.8e22 ms exceed 2^63 - 1 and saturate.
  for (const Case& c : {Case{5.0, 5000}, Case{0.0019, 1}, Case{1e-10, 0}, Case{2.5, 2500},
                        Case{1.8e19, std::numeric_limits<std::int64_t>::max()}}) {
    auto timeout = timeout_from_seconds(c.seconds, "timeout_seconds");
    ASSERT_TRUE(timeout.has_value() && timeout->has_value()) << c.seconds;
    EXPECT_EQ(request_timeout_ms(*timeout), c.millis) << c.seconds;
  }
  // Below half a nanosecond: a timeout that passes at once, not none.
  auto tiny = timeout_from_seconds(1e-10, "timeout_seconds");
  ASSERT_TRUE(tiny->has_value());
  EXPECT_EQ((*tiny)->seconds, 0u);
  EXPECT_EQ((*tiny)->nanos, 0u);
}

TEST(ClientTimeoutTest, SecondsTextHasThreeDecimalsAndNoExponent) {
  struct Case {
    SecondsDuration timeout;
    const char* text;
  };
  // 1 s plus 999.6 ms rounds up to 1000 ms and must carry into the seconds, giving 2.000; 0.4 ms
  // rounds down to 0.000.
  for (const Case& c : {Case{{2, 500'000'000}, "2.500"}, Case{{30, 0}, "30.000"}, Case{{0, 50'000'000}, "0.050"},
                        Case{{0, 250'000'000}, "0.250"}, Case{{1, 999'600'000}, "2.000"},
                        Case{{0, 400'000}, "0.000"}, Case{{18'000'000'000'000'000'000u, 0}, "18000000000000000000.000"}}) {
    EXPECT_EQ(timeout_seconds_text(c.timeout), c.text);
  }
}

}  // namespace client_timeout_test
}  // namespace tavrel::python
