// Duration text: the short form in which timeouts appear in messages.
//
// One unit, the largest that fits: at least one second is written in seconds,
// otherwise in ms, µs or ns, whichever is the largest unit the duration has at
// least one whole of. The count is exact: the remainder below the unit is
// written as a decimal fraction with its trailing zeros dropped, and no point
// when there is none ("30s", "1.5s", "1.000000001s", "250ms", "1.5ms", "20µs",
// "7ns", "0ns"). The micro sign is U+00B5 (bytes C2 B5). A negative duration,
// which no timeout produces, is written as its magnitude after a "-".
#pragma once

#include <chrono>
#include <string>

namespace tavrel::base {

// The short form of `d` described above.
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace tavrel::base
