/*
 * Pins the text that the plain, py, debug and JSON formatters give for a double. A table of
 * hand-written cases fixes the exact output, extreme magnitudes are checked by digit count and
 * shape, and random bit patterns are parsed back and compared bit for bit. The JSON form has its
 * own table, because it switches to an exponent at other bounds than the debug form. The limits
 * defined first are shared by the tests, which otherwise keep no common state.
 */
#include "base/float_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>

namespace tavrel::base {
namespace float_text_test {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();
// For a floating type min() is the smallest positive normal value, not the most negative one, so
// the negative cases are written with an explicit minus.
constexpr double kMinNormal = std::numeric_limits<double>::min();
constexpr double kMinSubnormal = std::numeric_limits<double>::denorm_min();

// One input with its expected text in each form. A null plain or py means that form is not
// compared in the table, while debug must be set in each row because it also labels the trace.
struct FloatCase {
  double x;
  const char* plain;
  const char* py;
  const char* debug;
  const char* why;
};

// The rows fix two rules. The py form is the plain form plus ".0" when the value is whole and
// finite, and the debug form turns to an exponent below 1e-4 and from 1e16 up. Neighbours on both
// sides of each bound are listed, so moving a bound by one double fails a row.
const FloatCase kCases[] = {
    {0.0, "0", "0.0", "0.0", "zero is never in exponent form"},
    {-0.0, "-0", "-0.0", "-0.0", "negative zero keeps its sign"},
    {1.0, "1", "1.0", "1.0", ""},
    {-1.0, "-1", "-1.0", "-1.0", ""},
    {255.0, "255", "255.0", "255.0", ""},
    {256.0, "256", "256.0", "256.0", ""},
    {0.5, "0.5", "0.5", "0.5", ""},
    {-0.05, "-0.05", "-0.05", "-0.05", ""},
    {1.5, "1.5", "1.5", "1.5", ""},
    {0.1, "0.1", "0.1", "0.1", "shortest digits, not the exact binary value"},
    {123.456, "123.456", "123.456", "123.456", ""},
    {1e20, "100000000000000000000", "100000000000000000000.0", "1e20", ""},
    {1e21, "1000000000000000000000", "1000000000000000000000.0", "1e21", ""},
    {1e-7, "0.0000001", "0.0000001", "1e-7", ""},
    {1.5e-7, "0.00000015", "0.00000015", "1.5e-7", ""},
    {5e-5, "0.00005", "0.00005", "5e-5", ""},
    {1e-4, "0.0001", "0.0001", "0.0001", "1e-4 itself is not below the threshold"},
    {9.999999999999999e-5, "0.00009999999999999999", "0.00009999999999999999",
     "9.999999999999999e-5", "just below 1e-4"},
    {1e15, "1000000000000000", "1000000000000000.0", "1000000000000000.0", ""},
    {9999999999999998.0, "9999999999999998", "9999999999999998.0", "9999999999999998.0",
     "largest double below 1e16"},
    {1e16, "10000000000000000", "10000000000000000.0", "1e16", "1e16 switches to exponent"},
    {-1e16, "-10000000000000000", "-10000000000000000.0", "-1e16", ""},
    {2.5e16, "25000000000000000", "25000000000000000.0", "2.5e16", ""},
    {9007199254740992.0, "9007199254740992", "9007199254740992.0", "9007199254740992.0", "2^53"},
    {9007199254740993.0, "9007199254740992", "9007199254740992.0", "9007199254740992.0",
     "2^53 + 1 rounds to 2^53"},
    {9007199254740994.0, "9007199254740994", "9007199254740994.0", "9007199254740994.0",
     "2^53 + 2"},
    {18446744073709551616.0, "18446744073709552000", "18446744073709552000.0",
     "1.8446744073709552e19", "2^64: shortest digits, then zeros"},
    {kMinNormal, nullptr, nullptr, "2.2250738585072014e-308", "smallest normal"},
    {kMinSubnormal, nullptr, nullptr, "5e-324", "smallest subnormal"},
    {-kMinSubnormal, nullptr, nullptr, "-5e-324", ""},
    {kMax, nullptr, nullptr, "1.7976931348623157e308", "float max"},
    {kInf, "inf", "inf", "inf", ""},
    {-kInf, "-inf", "-inf", "-inf", ""},
    {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN", "NaN", ""},
    {-std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN", "NaN", "NaN sign is not shown"},
    {std::bit_cast<double>(std::uint64_t{0x7FF0000000000001}), "NaN", "NaN", "NaN",
     "signalling payload"},
};

TEST(FloatText, TableOfForms) {
  for (const FloatCase& c : kCases) {
    SCOPED_TRACE(std::string("x=") + c.debug + " " + c.why);
    // The null test has to come first, since comparing a std::string with a null char pointer is
    // undefined.
    if (c.plain) {
      EXPECT_EQ(format_float_plain(c.x), c.plain);
    }
    if (c.py) {
      EXPECT_EQ(format_float_py(c.x), c.py);
    }
    EXPECT_EQ(format_float_debug(c.x), c.debug);
  }
}

// Values whose plain form is too long for the table: checked by shape.
TEST(FloatText, ExtremeMagnitudesWrittenInFull) {
  const std::string max = format_float_plain(kMax);
  // The largest double is about 1.797e308, so one digit stands before 308 others: 17 significant
  // digits and then 292 zeros.
  EXPECT_EQ(max.size(), 309u);
  EXPECT_EQ(max.substr(0, 17), "17976931348623157");
  EXPECT_EQ(max.find_first_not_of('0', 17), std::string::npos);
  EXPECT_EQ(format_float_py(kMax), max + ".0");
  EXPECT_EQ(format_float_plain(-kMax), "-" + max);

  const std::string tiny = format_float_plain(kMinSubnormal);
  // 5e-324 has its only digit at the 324th decimal place, hence 323 zeros after the point.
  EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");
  EXPECT_EQ(format_float_py(kMinSubnormal), tiny) << "not whole: no .0";

  const std::string normal = format_float_plain(kMinNormal);
  // The first digit of 2.2250738585072014e-308 is at decimal place 308, which leaves 307 zeros
  // before it.
  EXPECT_EQ(normal, "0." + std::string(307, '0') + "22250738585072014");
}

// Every form must read back as exactly the same double; random bit patterns
// reach digit counts and exponents a hand-written table does not.
TEST(FloatText, EveryFormRoundTrips) {
  // The fixed seed makes the sequence the same on each run, so a failing value can be reproduced.
  std::mt19937_64 gen(20260601);
  for (int i = 0; i < 20000; ++i) {
    const double x = std::bit_cast<double>(gen());
    // Infinities and NaNs are left out: the text "NaN" keeps neither sign nor payload, so its bits
    // could not match.
    if (!std::isfinite(x)) continue;
    for (const std::string& text : {format_float_plain(x), format_float_py(x), format_float_debug(x)}) {
      double back = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
      ASSERT_EQ(ec, std::errc()) << text;
      // from_chars stops quietly at the first character it cannot use, so the end pointer is
      // compared too; otherwise trailing junk would pass.
      ASSERT_EQ(ptr, text.data() + text.size()) << text;
      // Comparing bits rather than values tells -0.0 from 0.0, which == treats as equal.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(x)) << text;
    }
    const std::string plain = format_float_plain(x);
    ASSERT_EQ(plain.find('e'), std::string::npos) << plain;
  }
}

}  // namespace float_text_test
}  // namespace tavrel::base

namespace tavrel::base {
namespace float_text_test {

// The bounds are decimal exponents: 1e-5 and 1e15 are still written out, 1e-6 and 1e16 are not.
// Positive exponents carry a plus sign here, unlike the debug form's "1e16", and infinity becomes
// null because JSON has no number for it.
TEST(FloatTextJson, ExponentFormOutsideMinusFiveToFifteen) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},          {-0.0, "-0.0"},        {1.5, "1.5"},
      {255.0, "255.0"},      {1e-5, "0.00001"},     {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},    {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},       {-1.25e16, "-1.25e+16"}, {1e100, "1e+100"},
      {kMinSubnormal, "5e-324"}, {kMax, "1.7976931348623157e+308"},
      {123456.789, "123456.789"}, {kInf, "null"},
  };
  for (const auto& [x, text] : cases) {
    EXPECT_EQ(format_float_json(x), text);
    // "null" is not a number, so only finite rows are read back.
    if (std::isfinite(x)) {
      double back = 0;
      std::string t = text;
      std::from_chars(t.data(), t.data() + t.size(), back);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(x)) << text;
    }
  }
}

}  // namespace float_text_test
}  // namespace tavrel::base
