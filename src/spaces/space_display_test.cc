/*
 * Pins the exact text of space specs and of the smaller pieces they are built from. Specs are
 * built with shared record helpers or by hand, rendered through fmt_space and compared with
 * literal strings. Separate tables then call the shape, float and typed bound formatters directly,
 * where rounding, signs and undecodable bytes are easier to isolate. The cases are independent of
 * each other, and each table loop names its row in a trace, so one run can report several
 * mismatches.
 */
#include "spaces/space_display.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "spaces/value_test_support.h"

namespace tavrel::spaces {
namespace space_display_test {

using testing::box_record;
using testing::dict_record;
using testing::discrete_record;
using testing::element_bytes;
using testing::kindless_record;
using testing::multi_binary_record;
using testing::multi_discrete_record;
using testing::text_record;
using testing::tuple_record;

constexpr double kInf = std::numeric_limits<double>::infinity();
// Equals the three bytes E2 80 A6 between brackets only when ordinary string literals are encoded
// as UTF-8, while the renderer spells those bytes out.
const std::string kElided = "[\u2026]";

// Keeps the low 8 bits of each number, so rows can spell bytes in hex in buffer order, low byte
// first for wider types.
Bytes raw(std::vector<unsigned> values) {
  Bytes out;
  for (unsigned v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

// One row of the kind table: the spec to render, the exact text wanted, and a note that is shown
// only when the row fails.
struct SpaceCase {
  const char* why;
  SpaceSpec spec;
  std::string want;
};

TEST(FmtSpace, EveryKind) {
  const SpaceCase cases[] = {
      {"uniform float bounds get a Python float form",
       box_record({3}, DType::Float32, UniformBounds{-1.0, 1.0}), "Box(-1.0, 1.0, (3,), float32)"},
      {"unbounded", box_record({3}, DType::Float32, UnboundedBounds{}),
       "Box(-inf, inf, (3,), float32)"},
      {"absent bounds read as unbounded", box_record({2, 2}, DType::Float64, std::monostate{}),
       "Box(-inf, inf, (2, 2), float64)"},
      {"elementwise bounds are never listed",
       box_record({2}, DType::Float32, ElementwiseBounds{{0.0, 1.0}, {2.0, 3.0}}),
       "Box(" + kElided + ", " + kElided + ", (2,), float32)"},
      {"typed elementwise bounds are never listed either",
       box_record({2}, DType::Uint8, TypedElementwiseBounds{raw({0, 1}), raw({2, 3})}),
       "Box(" + kElided + ", " + kElided + ", (2,), uint8)"},
      {"typed uint8 bytes 00 and FF",
       box_record({84, 84, 3}, DType::Uint8, TypedUniformBounds{raw({0x00}), raw({0xFF})}),
       "Box(0.0, 255.0, (84, 84, 3), uint8)"},
      {"a 3-byte Int16 low bound cannot be decoded",
       box_record({1}, DType::Int16, TypedUniformBounds{raw({1, 2, 3}), raw({0x10, 0x00})}),
       "Box(?, 16.0, (1,), int16)"},
      {"rank 0 shape is the empty tuple", box_record({}, DType::Float32, UniformBounds{0.0, 0.5}),
       "Box(0.0, 0.5, (), float32)"},
      {"Discrete with start 0 leaves start out", discrete_record(5), "Discrete(5)"},
      {"Discrete with a negative start", discrete_record(5, -2), "Discrete(5, start=-2)"},
      {"MultiBinary", multi_binary_record({4}), "MultiBinary((4,))"},
      {"MultiDiscrete lists nvec", multi_discrete_record({2, 3}), "MultiDiscrete([2, 3])"},
      {"MultiDiscrete with a start lists it after nvec",
       SpaceSpec{{2}, MultiDiscreteKind{{3, 4}, {1, -2}}, DType::Int32}, "MultiDiscrete([3, 4], start=[1, -2])"},
      {"Text without charset", text_record("", 1, 8), "Text(1, 8)"},
      {"Text with charset", text_record("ab", 1, 8), "Text(1, 8, charset=\"ab\")"},
      {"charset quoting escapes quote, backslash and newline", text_record("a\"\\\n", 0, 2),
       "Text(0, 2, charset=\"a\\\"\\\\\\n\")"},
      {"Dict members in spec order, keys quoted",
       dict_record({{"pos", box_record({2}, DType::Float32, UniformBounds{-1.0, 1.0})},
                    {"id", discrete_record(3)}}),
       "Dict(\"pos\": Box(-1.0, 1.0, (2,), float32), \"id\": Discrete(3))"},
      {"Dict key with a quote and control characters is escaped",
       dict_record({{"a\"b\x01\tc", discrete_record(2)}}),
       "Dict(\"a\\\"b\\u{1}\\tc\": Discrete(2))"},
      {"empty Dict", dict_record({}), "Dict()"},
      {"one-member Tuple has no trailing comma", tuple_record({discrete_record(2)}),
       "Tuple(Discrete(2))"},
      {"Tuple members separated by comma and blank",
       tuple_record({discrete_record(2), multi_binary_record({2, 3})}),
       "Tuple(Discrete(2), MultiBinary((2, 3)))"},
      {"empty Tuple", tuple_record({}), "Tuple()"},
      {"nested composites", dict_record({{"t", tuple_record({text_record("", 0, 1)})}}),
       "Dict(\"t\": Tuple(Text(0, 1)))"},
      {"missing kind shows its shape", kindless_record(), "Unspecified(())"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(fmt_space(c.spec), c.want);
  }
}

TEST(FmtSpace, DictStopsAtTheShorterList) {
  SpaceSpec spec = dict_record({{"a", discrete_record(2)}, {"b", discrete_record(3)}});
  // Leaves one key and two spaces, a state the pairwise helper call above does not produce. The
  // second space has no key, so it must be left out without reading past the end of keys.
  std::get<DictKind>(spec.kind).keys.pop_back();
  EXPECT_EQ(fmt_space(spec), "Dict(\"a\": Discrete(2))");
}

TEST(FmtSpace, AppendsToTheSink) {
  // The prefix must survive, which shows that the two-argument overload appends and does not
  // overwrite.
  std::string out = "space: ";
  fmt_space(out, discrete_record(4));
  EXPECT_EQ(out, "space: Discrete(4)");
}

TEST(FmtShapeTuple, PythonTupleForms) {
  // The vector temporaries live until the end of the full expression, so the span passed in stays
  // valid during the call.
  EXPECT_EQ(fmt_shape_tuple(std::vector<std::int64_t>{}), "()");
  EXPECT_EQ(fmt_shape_tuple(std::vector<std::int64_t>{3}), "(3,)");
  EXPECT_EQ(fmt_shape_tuple(std::vector<std::int64_t>{2, 3}), "(2, 3)");
  // Negative and zero sizes are printed as given; the formatter does no shape validation.
  EXPECT_EQ(fmt_shape_tuple(std::vector<std::int64_t>{-1, 0}), "(-1, 0)");
}

TEST(FmtPyFloat, PythonFloatText) {
  struct Case {
    double x;
    const char* want;
  };
  // Large and small magnitudes must stay in plain decimal: 1e20 is written with its zeros and 1e-7
  // as 0.0000001. Negative zero keeps its sign, but a NaN prints the same whichever way its sign
  // bit is set.
  const Case cases[] = {
      {1.0, "1.0"},
      {255.0, "255.0"},
      {-0.0, "-0.0"},
      {0.5, "0.5"},
      {-1.5, "-1.5"},
      {1e16, "10000000000000000.0"},  // Python would switch to 1e+16 here
      {1e20, "100000000000000000000.0"},
      {1e-7, "0.0000001"},
      {0.1, "0.1"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {std::nan(""), "NaN"},
      {-std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(fmt_py_float(c.x), c.want);
  }
}

TEST(FmtTypedBound, FirstElementAsFloat) {
  struct Case {
    const char* why;
    Bytes bytes;
    DType dtype;
    const char* want;
  };
  // The Uint64 row shows two effects. All ones is 2^64-1, which rounds to the double 2^64 =
  // 18446744073709551616; its shortest round-trip digits are 18446744073709552, and zeros fill the
  // remaining places. The Int64 minimum is an exact double, yet its last digits also turn into
  // zeros for the same reason. The row 3, 9, 9 has a valid length for Uint8 and uses only the 3,
  // whereas three bytes of Int16 are refused as a whole.
  const Case cases[] = {
      {"bool true", raw({1}), DType::Bool, "1.0"},
      {"bool reads any non-zero byte as true", raw({7}), DType::Bool, "1.0"},
      {"int8 is signed", raw({0xFF}), DType::Int8, "-1.0"},
      {"uint64 all ones is unsigned, rounded to the nearest double",
       raw({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), DType::Uint64,
       "18446744073709552000.0"},  // shortest digits of 2^64, zero-filled
      {"int64 minimum", element_bytes({Scalar::from_int(std::numeric_limits<std::int64_t>::min())},
                                      DType::Int64),
       DType::Int64, "-9223372036854776000.0"},
      {"float32 keeps its fraction", element_bytes({Scalar::from_float(0.25)}, DType::Float32),
       DType::Float32, "0.25"},
      {"float16 one", raw({0x00, 0x3C}), DType::Float16, "1.0"},
      {"later elements are ignored", raw({3, 9, 9}), DType::Uint8, "3.0"},
      {"length not a multiple of the element size", raw({1, 2, 3}), DType::Int16, "?"},
      {"no element", raw({}), DType::Uint8, "?"},
      {"unspecified dtype", raw({1}), DType::Unspecified, "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(fmt_typed_bound(c.bytes, c.dtype), c.want);
  }
}

TEST(FmtBoundPair, TypedUniformUsesTheSpecDtype) {
  // The bounds carry no type of their own, so the dtype argument settles the reading: 0x80 is -128
  // as Int8 but would be 128 as Uint8. The two sides also differ, which catches a swapped pair.
  const auto [low, high] =
      fmt_bound_pair(TypedUniformBounds{raw({0x80}), raw({0x7F})}, DType::Int8);
  EXPECT_EQ(low, "-128.0");
  EXPECT_EQ(high, "127.0");
}

TEST(FmtUnknownAutoresetMode, SignedDecimal) {
  EXPECT_EQ(fmt_unknown_autoreset_mode(7), "unknown autoreset mode 7");
  EXPECT_EQ(fmt_unknown_autoreset_mode(-1), "unknown autoreset mode -1");
  // The smallest int32 value has no positive counterpart in its type, so it would expose a
  // formatter that negates before printing digits.
  EXPECT_EQ(fmt_unknown_autoreset_mode(std::numeric_limits<std::int32_t>::min()),
            "unknown autoreset mode -2147483648");
}

}  // namespace space_display_test
}  // namespace tavrel::spaces
