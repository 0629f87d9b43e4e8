// Integer parsing with the fixed failure reasons that messages quote.
//
// Decimal only. The grammar is an optional sign followed by one or more ASCII
// digits; no whitespace is trimmed (callers trim first) and no "0x", "_" or
// other decoration is accepted. A leading "+" is always allowed; a leading "-"
// only for signed types. For unsigned types "-" is just a character that is not
// a digit, so "-0" and "-1" fail with the invalid-digit reason; for signed
// types "-0" is 0. A lone sign is an invalid digit, not an empty string.
//
// Digits are read left to right and the first problem found wins: a character
// that is not a digit is reported before the overflow its position would have
// caused, and an overflow before any later bad character.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <string_view>
#include <type_traits>

namespace tavrel::base {

enum class IntErrorKind : std::uint8_t {
  Empty,         // "cannot parse integer from empty string"
  InvalidDigit,  // "invalid digit found in string"
  PosOverflow,   // "number too large to fit in target type"
  NegOverflow,   // "number too small to fit in target type"
};

struct IntParseError {
  IntErrorKind kind;

  // The fixed reason text of `kind`.
  std::string_view message() const {
    switch (kind) {
      case IntErrorKind::Empty:
        return "cannot parse integer from empty string";
      case IntErrorKind::InvalidDigit:
        return "invalid digit found in string";
      case IntErrorKind::PosOverflow:
        return "number too large to fit in target type";
      case IntErrorKind::NegOverflow:
        return "number too small to fit in target type";
    }
    return "invalid digit found in string";
  }

  friend bool operator==(const IntParseError&, const IntParseError&) = default;
};

// The integer types parse_int accepts: every signed and unsigned width, but
// not bool and not the character types.
template <class T>
concept ParsableInt = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                      !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                      !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

// Parses the whole of `text` as a decimal T. Returns Empty for "", InvalidDigit
// for any non-digit (a lone "+" or "-" included), PosOverflow above T's
// maximum and NegOverflow below T's minimum.
template <ParsableInt T>
std::expected<T, IntParseError> parse_int(std::string_view text) {
  if (text.empty()) return std::unexpected(IntParseError{IntErrorKind::Empty});
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    if (text.size() == 1) return std::unexpected(IntParseError{IntErrorKind::InvalidDigit});
    if (text.front() == '+') {
      text.remove_prefix(1);
    } else if constexpr (std::is_signed_v<T>) {
      negative = true;
      text.remove_prefix(1);
    }
    // An unsigned "-" stays in the text and fails below as a non-digit.
  }

  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(IntParseError{IntErrorKind::InvalidDigit});
    const T digit = static_cast<T>(c - '0');
    // Negative numbers accumulate downwards so that the minimum, whose
    // magnitude has no positive counterpart, is reachable.
    bool overflow = __builtin_mul_overflow(value, T{10}, &value);
    if (!overflow) {
      overflow = negative ? __builtin_sub_overflow(value, digit, &value)
                          : __builtin_add_overflow(value, digit, &value);
    }
    if (overflow) {
      return std::unexpected(
          IntParseError{negative ? IntErrorKind::NegOverflow : IntErrorKind::PosOverflow});
    }
  }
  return value;
}

}  // namespace tavrel::base
