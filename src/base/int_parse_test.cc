/*
 * Checks parse_int from three sides: the reason texts, the grammar, and the edges of eight
 * fixed-width integer types. Each grammar row is parsed twice, as int32 and as uint32, because
 * signedness and width can change both the result and which failure is met first. The limit checks
 * run one template per type and build the out-of-range inputs as text. The tests share only
 * constants, so they can run in any order.
 */
#include "base/int_parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tavrel::base {
namespace int_parse_test {

constexpr auto kEmpty = IntErrorKind::Empty;
constexpr auto kDigit = IntErrorKind::InvalidDigit;
constexpr auto kHigh = IntErrorKind::PosOverflow;
constexpr auto kLow = IntErrorKind::NegOverflow;

TEST(IntParse, ReasonTexts) {
  EXPECT_EQ(IntParseError{kEmpty}.message(), "cannot parse integer from empty string");
  EXPECT_EQ(IntParseError{kDigit}.message(), "invalid digit found in string");
  EXPECT_EQ(IntParseError{kHigh}.message(), "number too large to fit in target type");
  EXPECT_EQ(IntParseError{kLow}.message(), "number too small to fit in target type");
}

// Grammar cases, read as int32 and as uint32: the value when the parse
// succeeds, else the failure reason.
struct GrammarCase {
  const char* text;
  // A value or a failure kind, never both. The 64-bit value type holds every int32 and uint32
  // result, so one row can serve both parses.
  std::expected<std::int64_t, IntErrorKind> as_signed;
  std::expected<std::int64_t, IntErrorKind> as_unsigned;
  const char* why;
};

// Order of failure in two rows: "4294967295x" overflows int32 at its tenth digit, since 429496729
// * 10 no longer fits, but it is exactly the uint32 maximum, so there the x is reported.
// "429496730x" has only nine digits, which fit both types, so both reach the x.
const GrammarCase kGrammar[] = {
    {"", std::unexpected(kEmpty), std::unexpected(kEmpty), ""},
    {"0", 0, 0, ""},
    {"42", 42, 42, ""},
    {"+42", 42, 42, "one leading plus"},
    {"-42", -42, std::unexpected(kDigit), "minus is not a digit for unsigned"},
    {"-0", 0, std::unexpected(kDigit), ""},
    {"+0", 0, 0, ""},
    {"000123", 123, 123, "leading zeros"},
    {"+", std::unexpected(kDigit), std::unexpected(kDigit), "lone sign"},
    {"-", std::unexpected(kDigit), std::unexpected(kDigit), "lone sign"},
    {"++1", std::unexpected(kDigit), std::unexpected(kDigit), "only one sign"},
    {"+-1", std::unexpected(kDigit), std::unexpected(kDigit), ""},
    {" 1", std::unexpected(kDigit), std::unexpected(kDigit), "no trimming"},
    {"1 ", std::unexpected(kDigit), std::unexpected(kDigit), "no trimming"},
    {"1_000", std::unexpected(kDigit), std::unexpected(kDigit), ""},
    {"0x10", std::unexpected(kDigit), std::unexpected(kDigit), "decimal only"},
    {"1.0", std::unexpected(kDigit), std::unexpected(kDigit), ""},
    {"\xD9\xA1", std::unexpected(kDigit), std::unexpected(kDigit), "Arabic-Indic one"},
    {"99999999999x", std::unexpected(kHigh), std::unexpected(kHigh),
     "overflow is met before the bad character"},
    {"4294967295x", std::unexpected(kHigh), std::unexpected(kDigit),
     "the width decides whether the digits overflow before the bad character"},
    {"429496730x", std::unexpected(kDigit), std::unexpected(kDigit),
     "the bad character is reported before the overflow its position would cause"},
    {"-99999999999x", std::unexpected(kLow), std::unexpected(kDigit), ""},
};

TEST(IntParse, Grammar) {
  for (const GrammarCase& c : kGrammar) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" " + c.why);
    auto s = parse_int<std::int32_t>(c.text);
    if (c.as_signed) {
      EXPECT_EQ(s, *c.as_signed);
    } else {
      // Must be ASSERT: reading error() from a result that holds a value is undefined. A failure
      // here ends the whole test, so later rows are not run.
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().kind, c.as_signed.error());
    }
    auto u = parse_int<std::uint32_t>(c.text);
    if (c.as_unsigned) {
      EXPECT_EQ(u, static_cast<std::uint32_t>(*c.as_unsigned));
    } else {
      ASSERT_FALSE(u.has_value());
      EXPECT_EQ(u.error().kind, c.as_unsigned.error());
    }
  }
}

// Text of max + 1 and min - 1 computed by decimal string arithmetic, so the
// test does not rely on a wider integer type.
std::string add_one(std::string digits) {
  // The test runs before the decrement, so the unsigned index visits size - 1 down to 0 and never
  // wraps inside the body.
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return digits;
    }
    digits[i] = '0';
  }
  // Reached only when every digit was 9 and is now 0: "99" becomes "00", then "100".
  return "1" + digits;
}

template <class T>
void check_limits() {
  using L = std::numeric_limits<T>;
  // to_string promotes the 8-bit types to int, so this gives "127" and not a character.
  const std::string max = std::to_string(L::max());
  const std::string min = std::to_string(L::min());
  EXPECT_EQ(parse_int<T>(max), L::max());
  EXPECT_EQ(parse_int<T>("+" + max), L::max());
  EXPECT_EQ(parse_int<T>(min), L::min());
  // Fails in the addition: for int8, "128" gets to 120, and adding 8 passes 127.
  EXPECT_EQ(parse_int<T>(add_one(max)).error().kind, kHigh) << max;
  // Fails in the multiplication instead: for int8, "1270" reaches 127, and 127 * 10 does not fit.
  EXPECT_EQ(parse_int<T>(max + "0").error().kind, kHigh);
  EXPECT_EQ(parse_int<T>(std::to_string(L::max() - 1)), L::max() - 1);
  EXPECT_EQ(parse_int<T>(std::string(40, '9')).error().kind, kHigh);
  if constexpr (L::is_signed) {
    EXPECT_EQ(parse_int<T>(std::to_string(L::min() + 1)), L::min() + 1);
    // substr drops the minus so that add_one sees digits only: "-128" gives "128", then "129",
    // then "-129".
    EXPECT_EQ(parse_int<T>("-" + add_one(min.substr(1))).error().kind, kLow) << min;
    EXPECT_EQ(parse_int<T>("-" + std::string(40, '9')).error().kind, kLow);
  } else {
    EXPECT_EQ(parse_int<T>("1"), T{1});
    EXPECT_EQ(parse_int<T>("-1").error().kind, kDigit) << "no negative overflow for unsigned";
  }
}

TEST(IntParse, EveryWidthAtItsLimits) {
  check_limits<std::int8_t>();
  check_limits<std::int16_t>();
  check_limits<std::int32_t>();
  check_limits<std::int64_t>();
  check_limits<std::uint8_t>();
  check_limits<std::uint16_t>();
  check_limits<std::uint32_t>();
  check_limits<std::uint64_t>();
}

}  // namespace int_parse_test
}  // namespace tavrel::base
