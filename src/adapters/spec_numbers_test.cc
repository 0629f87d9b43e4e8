/*
 * Pins the exact results and messages of the number readers, and the checks on state fields and
 * layouts. A table of JSON texts runs through read_as, which turns a value or a failure into one
 * string, so one comparison covers both outcomes. Failure locations are not part of that string
 * and have a test of their own. The layout test builds fields through check_state_field and passes
 * lists of them to build_state_layout.
 */
#include "adapters/spec_numbers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "adapters/state_layout.h"
#include "base/float_text.h"
#include "base/json_reader.h"

namespace tavrel::adapters {
namespace spec_numbers_test {

// One entry per reader under test, with Stack standing for read_bounded_count with the field name
// "stack" and a limit of 64.
enum class Kind { Count, Stack, Number, PlainFloat, Byte, Whole, Range, Normalize, Reshape };

// The value read, as text, or the failure's message.
std::string read_as(Kind kind, std::string_view text) {
  base::JsonReader r(text);
  // Keeps the message and drops the path. The "error: " prefix stops a failure from matching an
  // expected value by accident.
  auto fail = [](const base::JsonError& e) { return "error: " + e.message; };
  // Uses the same plain float form as the readers' messages, so [0, 255] comes back without a
  // decimal point.
  auto range_text = [](const SpecRange& s) {
    return "[" + base::format_float_plain(s.min) + ", " + base::format_float_plain(s.max) + "]";
  };
  switch (kind) {
    case Kind::Count: {
      auto v = read_count(r);
      return v ? std::to_string(*v) : fail(v.error());
    }
    case Kind::Stack: {
      auto v = read_bounded_count(r, "stack", 64);
      return v ? std::to_string(*v) : fail(v.error());
    }
    case Kind::Number: {
      auto v = read_spec_number(r);
      // This form keeps a decimal point, so the integer literal 2 comes back as "2.0" and shows
      // that it was read as a double.
      return v ? base::format_float_py(*v) : fail(v.error());
    }
    case Kind::PlainFloat: {
      auto v = read_plain_float(r);
      return v ? base::format_float_py(*v) : fail(v.error());
    }
    case Kind::Byte: {
      auto v = read_byte(r);
      // The overload taking int is chosen here, so the byte prints as a number and not as a
      // character.
      return v ? std::to_string(*v) : fail(v.error());
    }
    case Kind::Whole: {
      auto v = read_whole_number(r);
      return v ? std::to_string(*v) : fail(v.error());
    }
    case Kind::Range: {
      auto v = read_range(r);
      return v ? range_text(*v) : fail(v.error());
    }
    case Kind::Normalize: {
      auto v = read_normalize(r);
      if (!v) return fail(v.error());
      if (!v->on) return "off";
      // Separates the two ways of being on: a range prints its ends, and a bare true prints "on".
      return v->range ? range_text(*v->range) : "on";
    }
    case Kind::Reshape: {
      auto v = read_reshape_dims(r);
      if (!v) return fail(v.error());
      std::string out = "[";
      // The separator goes before every element but the first, so an empty list prints "[]".
      for (std::size_t i = 0; i < v->size(); ++i) out += (i ? ", " : "") + std::to_string((*v)[i]);
      return out + "]";
    }
  }
  // Reached only if `kind` matches no case, since every case above returns.
  return "";
}

// One row: the reader to use, the JSON text given to it and the full expected output of read_as.
struct NumberCase {
  Kind kind;
  const char* text;
  const char* result;
};

// The rows sit on the edges of each kind. For counts, 16777216 passes and 16777217 fails;
// 18446744073709551615 still fits 64 bits and is quoted exactly, while one more is read as a float
// and is quoted as 18446744073709552000. Literals with a fraction or exponent show that the
// written form decides, not the value: 1e2 is refused although it equals 100. The range and
// reshape rows with two faults fix which one is reported: [-1, -1, "x"] must name the string, not
// the repeated -1.
const NumberCase kNumberCases[] = {
    {Kind::Count, "0", "0"},
    {Kind::Count, "16777216", "16777216"},
    {Kind::Count, "16777217",
     "error: must be a non-negative integer no larger than 16777216, got 16777217"},
    {Kind::Count, "18446744073709551615",
     "error: must be a non-negative integer no larger than 16777216, got 18446744073709551615"},
    {Kind::Count, "18446744073709551616", "error: must be a non-negative integer, got 18446744073709552000"},
    {Kind::Count, "3.0", "error: must be a non-negative integer, got 3"},
    {Kind::Count, "-0", "error: must be a non-negative integer, got -0"},
    {Kind::Count, "1e2", "error: must be a non-negative integer, got 100"},
    {Kind::Count, "0.5", "error: must be a non-negative integer, got 0.5"},
    {Kind::Count, "1e21", "error: must be a non-negative integer, got 1000000000000000000000"},
    {Kind::Count, "1e-7", "error: must be a non-negative integer, got 0.0000001"},
    {Kind::Count, "-1", "error: must be a non-negative integer, got -1"},
    {Kind::Count, "\"3\"", "error: invalid type: string \"3\", expected a non-negative integer"},
    {Kind::Count, "null", "error: invalid type: null, expected a non-negative integer"},
    {Kind::Count, "true", "error: invalid type: boolean `true`, expected a non-negative integer"},
    {Kind::Stack, "1", "1"},
    {Kind::Stack, "64", "64"},
    {Kind::Stack, "0", "error: stack must be between 1 and 64, got 0"},
    {Kind::Stack, "65", "error: stack must be between 1 and 64, got 65"},
    {Kind::Stack, "16777217", "error: must be a non-negative integer no larger than 16777216, got 16777217"},
    {Kind::Number, "2", "2.0"},
    {Kind::Number, "-0.25", "-0.25"},
    {Kind::Number, "18446744073709551615", "18446744073709552000.0"},
    {Kind::Number, "\"2\"", "error: invalid type: string \"2\", expected a number"},
    {Kind::Number, "[]", "error: invalid type: sequence, expected a number"},
    {Kind::PlainFloat, "0.5", "0.5"},
    {Kind::PlainFloat, "null", "error: invalid type: null, expected f64"},
    {Kind::Byte, "0", "0"},
    {Kind::Byte, "255", "255"},
    {Kind::Byte, "256", "error: invalid value: integer `256`, expected u8"},
    {Kind::Byte, "-1", "error: invalid value: integer `-1`, expected u8"},
    {Kind::Byte, "1.5", "error: invalid type: floating point `1.5`, expected u8"},
    {Kind::Byte, "\"a\"", "error: invalid type: string \"a\", expected u8"},
    {Kind::Whole, "-9223372036854775808", "-9223372036854775808"},
    {Kind::Whole, "9223372036854775807", "9223372036854775807"},
    {Kind::Whole, "9223372036854775808",
     "error: a whole number no larger than 9223372036854775807, got 9223372036854775808"},
    {Kind::Whole, "2.5", "error: a whole number, got 2.5"},
    {Kind::Whole, "{}", "error: invalid type: map, expected a whole number"},
    {Kind::Range, "[0, 1.5]", "[0, 1.5]"},
    {Kind::Range, "[1, 1]", "[1, 1]"},
    {Kind::Range, "[]", "error: range must be a pair of numbers [min, max], got 0"},
    {Kind::Range, "[1]", "error: range must be a pair of numbers [min, max], got 1"},
    {Kind::Range, "[1, 2, \"x\"]", "error: range must be a pair of numbers [min, max], got 3"},
    {Kind::Range, "[1, 2, {}, [null]]", "error: range must be a pair of numbers [min, max], got 4"},
    {Kind::Range, "[2, 1]", "error: range [min, max] must have min <= max, got [2, 1]"},
    {Kind::Range, "[1e21, 1e-7]", "error: range [min, max] must have min <= max, got [1000000000000000000000, 0.0000001]"},
    {Kind::Range, "[\"a\", 1]", "error: invalid type: string \"a\", expected a number"},
    {Kind::Range, "[0, null]", "error: invalid type: null, expected a number"},
    {Kind::Range, "{}", "error: invalid type: map, expected a range, a pair of numbers [min, max]"},
    {Kind::Range, "null", "error: invalid type: null, expected a range, a pair of numbers [min, max]"},
    {Kind::Normalize, "false", "off"},
    {Kind::Normalize, "true", "on"},
    {Kind::Normalize, "[0, 255]", "[0, 255]"},
    {Kind::Normalize, "[1]", "error: range must be a pair of numbers [min, max], got 1"},
    {Kind::Normalize, "1", "error: invalid type: integer `1`, expected a bool or a normalize range [min, max]"},
    {Kind::Reshape, "[-1, 4]", "[-1, 4]"},
    {Kind::Reshape, "[]", "[]"},
    {Kind::Reshape, "[-1, -1]", "error: reshape allows at most one -1 (infer) dimension"},
    {Kind::Reshape, "[2, -3]", "error: a reshape dimension is -1 (infer) or a non-negative size, got -3"},
    {Kind::Reshape, "[-3, 1.5]", "error: a whole number, got 1.5"},
    {Kind::Reshape, "[-1, -1, \"x\"]", "error: invalid type: string \"x\", expected a whole number"},
    {Kind::Reshape, "[18446744073709551615]",
     "error: a whole number no larger than 9223372036854775807, got 18446744073709551615"},
    {Kind::Reshape, "4", "error: invalid type: integer `4`, expected a sequence"},
};

TEST(SpecNumberKinds, EveryKindWithExactTexts) {
  for (const auto& c : kNumberCases) {
    // The JSON text is added to the failure output because the loop gives every row the same
    // source line.
    EXPECT_EQ(read_as(c.kind, c.text), c.result) << c.text;
  }
}

TEST(SpecNumberKinds, RangeFailuresAreLocatedAtTheArray) {
  base::JsonReader r(R"({"clip": [1, 2, 3]})");
  // The reader has to be moved onto the value by hand: enter the object, then take its key.
  // read_range starts at whatever value comes next.
  ASSERT_TRUE(r.begin_object());
  ASSERT_TRUE(r.next_key());
  auto range = read_range(r);
  ASSERT_FALSE(range);
  // A wrong length belongs to the array as a whole, so the path stops at the key and has no index.
  EXPECT_EQ(range.error().path.display(), "clip");
  base::JsonReader r2(R"({"clip": [1, "x"]})");
  ASSERT_TRUE(r2.begin_object());
  // A fresh reader is used because the first one was left partway through its document.
  ASSERT_TRUE(r2.next_key());
  auto element = read_range(r2);
  ASSERT_FALSE(element);
  // A bad element is reported from inside the array, so the path carries its zero-based index: "x"
  // is the second element, hence [1].
  EXPECT_EQ(element.error().path.display(), "clip[1]");
}

// Makes a checked field with no encoding or range. The result is dereferenced without a test, so
// callers must pass a dim of at least 1; a missing role makes a skip.
StateField field(std::optional<std::string> role, SpecCount dim) {
  return *check_state_field(FieldWire{std::move(role), dim, std::nullopt, std::nullopt});
}

TEST(StateLayoutChecks, FieldsThenTheList) {
  auto zero = check_state_field(FieldWire{"proprio/gripper", 0, std::nullopt, std::nullopt});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "state field dim must be >= 1, got 0");
  // A field without a role may have a width but nothing that describes its values. Range and
  // encoding are tried separately, and both give the same message.
  auto skip_range = check_state_field(FieldWire{std::nullopt, 2, std::nullopt, SpecRange{0, 1}});
  ASSERT_FALSE(skip_range);
  EXPECT_EQ(skip_range.error(), "a role-less field (a skip) cannot carry an encoding or range");
  auto skip_encoding = check_state_field(
      FieldWire{std::nullopt, 2, encoding_preference_from_names({"rot6d"}), std::nullopt});
  ASSERT_FALSE(skip_encoding);
  EXPECT_EQ(skip_encoding.error(), "a role-less field (a skip) cannot carry an encoding or range");
  // dim is checked before the skip rule.
  auto both = check_state_field(FieldWire{std::nullopt, 0, std::nullopt, SpecRange{0, 1}});
  // This input breaks both rules, so the message shows which check runs first.
  EXPECT_EQ(both.error(), "state field dim must be >= 1, got 0");

  auto empty = build_state_layout({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "a state layout needs at least one field");
  // The repeated role is caught although a skip stands between the two fields and their dims
  // differ, so neither adjacency nor width matters.
  auto twice = build_state_layout({field("proprio/gripper", 1), field(std::nullopt, 3), field("proprio/gripper", 2)});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "a state layout declares role \"proprio/gripper\" more than once");
  auto quoted = build_state_layout({field("a\"\n", 1), field("a\"\n", 1)});
  // The role holds a quote and a line break, and the message must show both escaped, which keeps
  // it on one line.
  EXPECT_EQ(quoted.error(), "a state layout declares role \"a\\\"\\n\" more than once");
  // Two skips do not count as a duplicate, because the rule covers only named roles.
  auto skips = build_state_layout({field(std::nullopt, 2), field("proprio/joint_pos", 7), field(std::nullopt, 1)});
  ASSERT_TRUE(skips) << skips.error();
  // Skips stay in the list as fields of their own, so all three entries are counted.
  EXPECT_EQ(skips->fields().size(), 3u);
}

}  // namespace spec_numbers_test
}  // namespace tavrel::adapters
