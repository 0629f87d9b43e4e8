// The timeout arguments of the client classes (connect, request and per-call
// timeouts) and the texts that name a timeout in force.
//
//   None or 0.0 (either sign)           no timeout
//   negative, NaN, infinite, >= 2^64 s  ValueError "{name} must be a
//                                       non-negative finite float or None"
//   anything else                       rounded to the nearest nanosecond;
//                                       a value that rounds to 0 ns is a
//                                       timeout that passes at once
//
// Pure functions, any thread, no interpreter lock needed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "python/core/error_to_py.h"
#include "python/server/seconds_duration.h"

namespace tavrel::python {

// Absent: no deadline.
using ClientTimeout = std::optional<SecondsDuration>;

// The rule above for one argument; `seconds` absent stands for None.
std::expected<ClientTimeout, PyExceptionValue> timeout_from_seconds(std::optional<double> seconds,
                                                                    std::string_view name);

// The request's timeout_ms: whole milliseconds (truncated), saturating at
// 2^63 - 1; 0 when there is no timeout.
std::int64_t request_timeout_ms(const ClientTimeout& timeout);

// Seconds in fixed-point notation with exactly three decimals, the nearest
// thousandth: 2.5 s "2.500", 30 s "30.000", 0.05 s "0.050".
std::string timeout_seconds_text(const SecondsDuration& timeout);

}  // namespace tavrel::python
