/*
 * Converts client timeouts from seconds to an optional duration, and from there to milliseconds
 * for requests and text for messages.
 */
#include "python/client/client_timeout.h"

#include <limits>

#include <fmt/format.h>

namespace tavrel::python {

std::expected<ClientTimeout, PyExceptionValue> timeout_from_seconds(std::optional<double> seconds,
                                                                    std::string_view name) {
  // Zero means no timeout, as an absent value does; NaN compares unequal to zero and goes on to
  // the conversion.
  if (!seconds || *seconds == 0.0) return ClientTimeout{};
  auto duration = seconds_duration_from(*seconds);
  if (!duration) {
    return std::unexpected(PyExceptionValue{PyExceptionKind::ValueError,
                                            fmt::format("{} must be a non-negative finite float or None", name)});
  }
  return ClientTimeout{*duration};
}

std::int64_t request_timeout_ms(const ClientTimeout& timeout) {
  if (!timeout) return 0;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t millis = timeout->whole_millis();
  // Clamped before the cast, since a larger count would turn negative.
  return static_cast<std::int64_t>(millis > kMax ? kMax : millis);
}

std::string timeout_seconds_text(const SecondsDuration& timeout) {
  std::uint64_t whole = timeout.seconds;
  // Rounds half up, which can reach a full second: 1 s and 999,600,000 ns gives 1000, carried
  // below to print 2.000.
  std::uint32_t thousandths = (timeout.nanos + 500'000) / 1'000'000;
  if (thousandths == 1000) {
    thousandths = 0;
    ++whole;
  }
  return fmt::format("{}.{:03}", whole, thousandths);
}

}  // namespace tavrel::python
