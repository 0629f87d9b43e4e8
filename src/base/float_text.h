// Float text: the three ways a 64-bit float is written in messages.
//
// Every form starts from the shortest decimal digit string that reads back as
// exactly the same double (std::to_chars' shortest round-trip), then lays those
// digits out differently:
//
// - plain (`format_float_plain`): never an exponent, no fraction when whole.
//   Used wherever a message shows a bound, a sampled range, an integer-check
//   value or an author's number: 256, 0.5, -1, 100000000000000000000 (1e20
//   with all its digits), 0.0000001, inf, -inf, NaN. Negative zero keeps its
//   sign: "-0".
// - Python-like (`format_float_py`): the plain digits, with ".0" added to
//   whole finite numbers, the way space displays show Box bounds: 1.0, 255.0,
//   -0.0, 0.5, 10000000000000000.0. Unlike Python's repr it never switches to
//   an exponent: 1e16 stays 10000000000000000.0.
// - debug (`format_float_debug`): always shows a point or an exponent, and
//   uses the exponent form when the magnitude is at least 1e16, or below 1e-4
//   and not zero: 1.0, -0.05, 0.0001, 5e-5, 1e-7, 2.5e16. The exponent has no
//   "+" and no leading zeros; the mantissa has a point only when it has more
//   than one digit. Zero is 0.0, negative zero -0.0. Used for number pairs in
//   adapter texts.
//
// - JSON (`format_float_json`): the canonical number text of the JSON
//   writer. Plain with a point, and ".0" when whole, for decimal exponents
//   -5 to 15 (0.0, 255.0, 0.00001, 1000000000000000.0); otherwise the first
//   digit, the other digits after a point if any, "e", the exponent's sign
//   and its digits (1e+16, 1e-6, 1.5e-7). A non-finite value is "null".
//
// In the first three forms a NaN is "NaN" whatever its sign bit or payload, and the
// infinities are "inf" and "-inf". None of them depends on the locale.
#pragma once

#include <string>

namespace tavrel::base {

// Shortest round-trip text of `x` without exponent and without a trailing
// ".0" ("256", "0.5", "-0", "0.0000001", "inf", "-inf", "NaN").
std::string format_float_plain(double x);

// As `format_float_plain`, with ".0" appended to whole finite values
// ("1.0", "255.0", "-0.0", "0.5", "inf", "NaN").
std::string format_float_py(double x);

// Shortest round-trip text that always shows a point or an exponent, in
// exponent form when |x| >= 1e16 or 0 < |x| < 1e-4 ("1.0", "-0.05", "5e-5",
// "2.5e16", "inf", "NaN").
std::string format_float_debug(double x);

// The canonical JSON text of `x` ("1.5", "100.0", "-0.0", "1e+16", "1e-6";
// "null" for NaN and the infinities, which JSON cannot hold).
std::string format_float_json(double x);

}  // namespace tavrel::base
