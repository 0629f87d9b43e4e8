// Float text: reshaping std::to_chars' shortest digits into the three forms.
#include "base/float_text.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace tavrel::base {
namespace {

// The shortest round-trip decimal of a finite double as significant digits
// d0 d1 ... dn-1 and exponent e, meaning d0.d1...dn-1 x 10^e. Zero has the
// single digit "0" and exponent 0.
struct Decimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

Decimal shortest_decimal(double x) {
  // Scientific form with no precision is the shortest round-trip text, which
  // is exactly what all three forms need: "d.ddde+XX". 40 chars cover the
  // longest case (sign, 17 digits, point, "e-324").
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  (void)ec;  // cannot fail: the buffer is large enough for any double
  std::string_view text(buf, static_cast<std::size_t>(end - buf));

  Decimal d;
  d.negative = std::signbit(x);
  const std::size_t e_pos = text.find('e');
  for (char c : text.substr(0, e_pos)) {
    if (c != '.') d.digits.push_back(c);
  }
  std::string_view exp_text = text.substr(e_pos + 1);
  const bool exp_negative = exp_text.front() == '-';
  exp_text.remove_prefix(1);  // to_chars always writes the exponent's sign
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), d.exponent);
  if (exp_negative) d.exponent = -d.exponent;
  return d;
}

// Positional layout of the digits: never an exponent. Sets `whole` when no
// fractional digit was written.
std::string positional(const Decimal& d, bool& whole) {
  std::string out;
  if (d.negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  const int e = d.exponent;
  if (e >= n - 1) {
    out += d.digits;
    out.append(static_cast<std::size_t>(e - (n - 1)), '0');
    whole = true;
  } else if (e >= 0) {
    out.append(d.digits, 0, static_cast<std::size_t>(e + 1));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(e + 1));
    whole = false;
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out += d.digits;
    whole = false;
  }
  return out;
}

// Text of the values that have no digits; nullptr for finite ones.
const char* non_finite_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  return nullptr;
}

}  // namespace

std::string format_float_json(double x) {
  if (!std::isfinite(x)) return "null";
  const Decimal d = shortest_decimal(x);
  if (d.exponent < -5 || d.exponent > 15) {
    std::string out;
    if (d.negative) out.push_back('-');
    out.push_back(d.digits.front());
    if (d.digits.size() > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    out.push_back('e');
    out.push_back(d.exponent < 0 ? '-' : '+');
    out += std::to_string(d.exponent < 0 ? -d.exponent : d.exponent);
    return out;
  }
  bool whole = false;
  std::string out = positional(d, whole);
  if (whole) out += ".0";
  return out;
}

std::string format_float_plain(double x) {
  if (const char* t = non_finite_text(x)) return t;
  bool whole = false;
  return positional(shortest_decimal(x), whole);
}

std::string format_float_py(double x) {
  if (const char* t = non_finite_text(x)) return t;
  bool whole = false;
  std::string out = positional(shortest_decimal(x), whole);
  if (whole) out += ".0";
  return out;
}

std::string format_float_debug(double x) {
  if (const char* t = non_finite_text(x)) return t;
  const double magnitude = std::fabs(x);
  const Decimal d = shortest_decimal(x);
  if (magnitude >= 1e16 || (magnitude != 0.0 && magnitude < 1e-4)) {
    std::string out;
    if (d.negative) out.push_back('-');
    out.push_back(d.digits.front());
    if (d.digits.size() > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    out.push_back('e');
    out += std::to_string(d.exponent);
    return out;
  }
  bool whole = false;
  std::string out = positional(d, whole);
  if (whole) out += ".0";
  return out;
}

}  // namespace tavrel::base
