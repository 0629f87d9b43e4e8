/*
 * Pins down how a value is judged against a space spec: valid, or a Soft or Hard error with its
 * path and message. Most tests fill a table of cases that goes through validate_value row by row;
 * the last two call check_value_at and value_violation instead. Tensors come first, then the other
 * leaf kinds, then Dict and Tuple, whose rows reuse leaf messages under longer paths. Wrong form,
 * NaN and integers outside a discrete range are Hard, while Box bounds, text length and charset
 * violations are Soft. The message wording is part of what is expected, so changing a text in the
 * checker means changing the rows here.
 */
#include "spaces/value_check.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spaces/value_test_support.h"

namespace tavrel::spaces {
namespace value_check_test {

using namespace tavrel::spaces::testing;

// NaN compares false with everything, so a plain test for below low or above high would let it
// through. The rows that use it as an element show that it is looked for separately.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// The ends of the signed range are used to place start + n or v - start outside int64, where
// ordinary signed arithmetic would overflow.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// Expected results for errors below the root, such as "$.a" or "$[1]", name their path in full.
ValueCheck hard_at(std::string path, std::string message) {
  return ValueCheck::hard(ValidationError{std::move(path), std::move(message)});
}
ValueCheck soft_at(std::string path, std::string message) {
  return ValueCheck::soft(ValidationError{std::move(path), std::move(message)});
}
// Shorthand for an error at the root: "$" is the path validate_value gives to the outermost value.
ValueCheck hard(std::string message) { return hard_at("$", std::move(message)); }
ValueCheck soft(std::string message) { return soft_at("$", std::move(message)); }

// Rows are brace-initialised by position, so the order of the fields matters to every table. All
// rows are plain data and can be read on their own.
struct Case {
  // Printed when the row fails. A raw pointer is enough because the rows pass string literals,
  // which live for the whole program.
  const char* why;
  SpaceSpec spec;
  ValueTree value;
  ValueCheck want;
};

// Uses EXPECT rather than ASSERT, so one failing row does not hide the rows after it. Every
// failure is reported from the same source line, which is why the row's text is streamed along
// with it.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const ValueCheck got = validate_value(c.spec, c.value);
    EXPECT_EQ(got, c.want) << c.why;
  }
}

// Builds a rank 1 tensor whose length is the number of values, so {0.5, 2.0, NaN} has shape [3].
// Other shapes go through f32_tensor directly.
ValueTree f32(std::vector<double> values) { return ValueTree::tensor(f32_tensor(std::move(values))); }

// Keeps the value unsigned on its way into a scalar, which the rows near 2^64 depend on; the
// signed counterpart below serves the other integer rows.
Scalar u64(std::uint64_t v) { return Scalar::from_uint(v); }
Scalar i64(std::int64_t v) { return Scalar::from_int(v); }

TEST(BoxValueCheck, FloatElementsAgainstBounds) {
  const SpaceSpec unit = box_record({3}, DType::Float32, UniformBounds{0.0, 1.0});
  // A bound that is NaN switches off its own side only: with low NaN and high 1.0, -5.0 passes and
  // 1.5 at element 2 is above high. A shape of {} still holds one element, so 3.0 is reported as
  // element 0, while a shape of {0} holds none and there is nothing to violate.
  expect_cases({
      {"NaN is Hard although element 1 was already out of bounds", unit, f32({0.5, 2.0, kNaN}),
       hard("Box value at element 2 is NaN")},
      {"first bounds violation wins", unit, f32({2.0, -1.0, 0.5}),
       soft("Box value at element 0 out of bounds: above high bound")},
      {"below low", unit, f32({0.5, -0.25, 0.5}),
       soft("Box value at element 1 out of bounds: below low bound")},
      {"bounds are inclusive", unit, f32({0.0, 1.0, 0.5}), ValueCheck::valid()},
      {"infinite low bounds nothing", box_record({3}, DType::Float32, UniformBounds{-kInf, 1.0}),
       f32({-1.0e30, 0.0, 1.0}), ValueCheck::valid()},
      {"NaN low bounds nothing", box_record({3}, DType::Float32, UniformBounds{kNaN, 1.0}),
       f32({-5.0, 0.0, 1.5}), soft("Box value at element 2 out of bounds: above high bound")},
      {"unbounded admits infinities, not NaN", box_record({3}, DType::Float32, UnboundedBounds{}),
       f32({kInf, -kInf, kNaN}), hard("Box value at element 2 is NaN")},
      {"absent bounds bound nothing", box_record({3}, DType::Float32, {}), f32({1e30, -1e30, 0.0}),
       ValueCheck::valid()},
      {"elementwise: entry i bounds element i; infinite entries bound nothing",
       box_record({3}, DType::Float32, ElementwiseBounds{{0.0, -kInf, 5.0}, {1.0, kInf, 6.0}}),
       f32({0.5, -1e30, 4.0}), soft("Box value at element 2 out of bounds: below low bound")},
      {"empty box is valid", box_record({0}, DType::Float32, UniformBounds{0.0, 1.0}), f32({}),
       ValueCheck::valid()},
      {"rank 0", box_record({}, DType::Float32, UniformBounds{0.0, 1.0}),
       ValueTree::tensor(f32_tensor({3.0}, {})),
       soft("Box value at element 0 out of bounds: above high bound")},
  });
}

// The order is kind of value, then shape, then dtype, and the first mismatch is the one reported.
// Shapes must match exactly: [1, 3] is refused for [3] although both hold three elements.
TEST(BoxValueCheck, FormShapeAndDtypeAreHardAndCheckedInOrder) {
  const SpaceSpec unit = box_record({3}, DType::Float32, UniformBounds{0.0, 1.0});
  // Has the right shape for the [3] box, so only its dtype is wrong there. Against the [2] box
  // both are wrong, and the shape message shows which check runs first.
  const ValueTree f64 = ValueTree::tensor(
      tensor_of({Scalar::from_float(0), Scalar::from_float(0), Scalar::from_float(0)}, {3},
                DType::Float64));
  expect_cases({
      {"not a tensor", unit, ValueTree::discrete(0), hard("expected Box value")},
      {"extra leading axis", unit, ValueTree::tensor(f32_tensor({0, 0, 0}, {1, 3})),
       hard("shape mismatch: expected [3], got [1, 3]")},
      {"rank 0 against rank 1", unit, ValueTree::tensor(f32_tensor({0}, {})),
       hard("shape mismatch: expected [3], got []")},
      {"dtype by variant name", unit, f64, hard("dtype mismatch: expected Float32, got Float64")},
      {"shape before dtype", box_record({2}, DType::Float32, UnboundedBounds{}), f64,
       hard("shape mismatch: expected [2], got [3]")},
  });
}

// Integers must not pass through double on the way to the comparison. 2^63 and 2^63 - 1 both
// become 9223372036854775808.0, so a comparison in double would see a value equal to its high
// bound and admit it.
TEST(BoxValueCheck, IntegerElementsCompareExactly) {
  const DType u = DType::Uint64;
  // Typed bounds carry raw element bytes in the box's own dtype, one element per side here, so all
  // 64 bits of a limit reach the check.
  const auto u64_box = [&](std::uint64_t low, std::uint64_t high) {
    return box_record({1}, u, TypedUniformBounds{element_bytes({u64(low)}, u),
                                                 element_bytes({u64(high)}, u)});
  };
  const auto u64_value = [&](std::uint64_t v) { return ValueTree::tensor(tensor_of({u64(v)}, {1}, u)); };
  // The shape is taken from v, which is still whole at that point because its elements were copied
  // into s.
  const auto i32_value = [](std::vector<std::int64_t> v) {
    std::vector<Scalar> s;
    for (auto x : v) s.push_back(i64(x));
    return ValueTree::tensor(tensor_of(s, {static_cast<std::int64_t>(v.size())}, DType::Int32));
  };
  // With float bounds 0.5 to 2.5, the integers 1 and 2 pass and 0 at element 2 is below low;
  // cutting 0.5 down to 0 would wrongly admit it. In the typed elementwise row each element has
  // its own pair, so 6 fails against the 5 at index 1. Bool orders false before true, so true is
  // above a high of false.
  expect_cases({
      {"Uint64 high 2^64-1 admits 2^64-1", u64_box(0, kU64Max), u64_value(kU64Max),
       ValueCheck::valid()},
      {"unsigned: 2^64-1 is above low 1 (signed it would read -1)", u64_box(1, kU64Max),
       u64_value(kU64Max), ValueCheck::valid()},
      {"unsigned: 2^63 is above high 2^63-1", u64_box(0, (std::uint64_t{1} << 63) - 1),
       u64_value(std::uint64_t{1} << 63),
       soft("Box value at element 0 out of bounds: above high bound")},
      {"integers against float bounds without rounding",
       box_record({3}, DType::Int32, UniformBounds{0.5, 2.5}), i32_value({1, 2, 0}),
       soft("Box value at element 2 out of bounds: below low bound")},
      {"typed elementwise bounds",
       box_record({3}, DType::Int32,
                  TypedElementwiseBounds{element_bytes({i64(0), i64(-5), i64(0)}, DType::Int32),
                                         element_bytes({i64(1), i64(5), i64(9)}, DType::Int32)}),
       i32_value({1, 6, 0}), soft("Box value at element 1 out of bounds: above high bound")},
      {"Bool elements against typed bool bounds",
       box_record({2}, DType::Bool,
                  TypedUniformBounds{element_bytes({Scalar::from_bool(false)}, DType::Bool),
                                     element_bytes({Scalar::from_bool(false)}, DType::Bool)}),
       ValueTree::tensor(
           tensor_of({Scalar::from_bool(false), Scalar::from_bool(true)}, {2}, DType::Bool)),
       soft("Box value at element 1 out of bounds: above high bound")},
  });
}

// Half precision needs its own NaN case because the element has to be decoded from two bytes
// first. Element 0 is 3.0, above the high bound, so the row also shows that a Soft violation does
// not end the scan for this dtype.
TEST(BoxValueCheck, Float16NaNIsFound) {
  const SpaceSpec spec = box_record({2}, DType::Float16, UniformBounds{0.0, 1.0});
  const ValueTree value =
      ValueTree::tensor(tensor_of({Scalar::from_float(3.0), Scalar::from_float(kNaN)}, {2},
                                  DType::Float16));
  EXPECT_EQ(validate_value(spec, value), hard("Box value at element 1 is NaN"));
}

// Bounds forms that a validated spec never carries; the bound failure comes
// before any element is looked at, NaN included.
TEST(BoxValueCheck, MalformedBoundsAreHard) {
  // An Int16 element takes two bytes, so the three bytes in odd make one and a half elements and
  // cannot be decoded.
  const DType i16 = DType::Int16;
  const ValueTree value = ValueTree::tensor(tensor_of({i64(1), i64(2), i64(3)}, {3}, i16));
  // The byte lists one, two and three are named for the number of elements they hold, which is
  // what the length messages count.
  const Bytes one = element_bytes({i64(0)}, i16);
  const Bytes two = element_bytes({i64(0), i64(0)}, i16);
  const Bytes three = element_bytes({i64(0), i64(0), i64(9)}, i16);
  const Bytes odd = {std::byte{0}, std::byte{0}, std::byte{0}};
  // In the first row the value starts with NaN, yet the bounds length is what gets reported. In
  // the row with two as low and odd as high both sides are bad, and the message about two elements
  // shows that low is settled first. The last row is the control: three on both sides has the
  // right length, so elements are compared at last, and 1 is above the high of 0 at element 0.
  expect_cases({
      {"elementwise lengths", box_record({3}, DType::Float32, ElementwiseBounds{{0, 0}, {1, 1, 1}}),
       f32({kNaN, 0, 0}),
       hard("Box elementwise bounds length mismatch: expected 3 elements, got low=2, high=3")},
      {"typed low not whole elements", box_record({3}, i16, TypedUniformBounds{odd, one}), value,
       hard("cannot decode typed Box bounds: byte length 3 is not a multiple of element size 2 "
            "for Int16")},
      {"typed uniform needs one element per side", box_record({3}, i16, TypedUniformBounds{one, two}),
       value, hard("Box typed bounds length mismatch: expected 1 elements, got 2")},
      {"low is judged before high", box_record({3}, i16, TypedUniformBounds{two, odd}), value,
       hard("Box typed bounds length mismatch: expected 1 elements, got 2")},
      {"typed elementwise needs numel per side",
       box_record({3}, i16, TypedElementwiseBounds{three, two}), value,
       hard("Box typed bounds length mismatch: expected 3 elements, got 2")},
      {"well-formed typed elementwise", box_record({3}, i16, TypedElementwiseBounds{three, three}),
       value, soft("Box value at element 0 out of bounds: above high bound")},
  });
}

// Element indices are C-order indices of the view, not storage positions.
TEST(BoxValueCheck, StridedTensorIsJudgedInCOrder) {
  // Storage rows [0.5, 2.0] [0.5, 0.5]; the transposed view reads
  // [0.5, 0.5] [2.0, 0.5], so the bad element is C index 2 (storage index 1).
  const Tensor base = f32_tensor({0.5, 2.0, 0.5, 0.5}, {2, 2});
  // Shares the storage of base. Strides {1, 2} count elements, so entry (i, j) sits at i + 2j and
  // C order visits storage positions 0, 2, 1, 3.
  const Tensor transposed = tensor_new(base.storage(), DType::Float32, {2, 2}, Dims{1, 2}, 0).value();
  const SpaceSpec spec = box_record({2, 2}, DType::Float32, UniformBounds{0.0, 1.0});
  EXPECT_EQ(validate_value(spec, ValueTree::tensor(transposed)),
            soft("Box value at element 2 out of bounds: above high bound"));
  // The same 2.0 in the same storage, seen through the untransposed tensor, is element 1. The pair
  // of expectations would not both hold if the index came from storage.
  EXPECT_EQ(validate_value(spec, ValueTree::tensor(base)),
            soft("Box value at element 1 out of bounds: above high bound"));
}

// Ranges are half-open, from start up to but not including start + n, so n = 3 with start 1 admits
// 1, 2 and 3. Every failure in this test is Hard, unlike a Box value out of bounds.
TEST(LeafValueCheck, DiscreteMultiBinaryMultiDiscrete) {
  const SpaceSpec d13 = discrete_record(3, 1);
  // No starts are given, so each element counts from 0: the first must be in [0, 2) and the second
  // in [0, 3).
  const SpaceSpec md = multi_discrete_record({2, 3});
  // Gymnasium's MultiDiscrete([3, 4], start=[1, -2]): values {1, 2, 3} x {-2, ..., 1}.
  const SpaceSpec started{{2}, MultiDiscreteKind{{3, 4}, {1, -2}}, DType::Int32};
  // The helper sets Uint8, so the dtype is changed afterwards. The same flag byte 255 then reads
  // as -1 instead of 255, and the message must show the signed reading.
  SpaceSpec int8_flags = multi_binary_record({3});
  int8_flags.dtype = DType::Int8;
  // Several rows catch arithmetic that wraps. Start 2^63 - 2 with n = 2 ends at 2^63, which int64
  // cannot hold, so the message spells the end out. The largest int64 minus the smallest is 2^64 -
  // 1; wrapped to signed it is -1, which would look smaller than n = 3 and be admitted. A shape of
  // 2^32 by 2^32 has 2^64 flags, which wraps to 0 and would match the empty flag list.
  expect_cases({
      {"above the range", d13, ValueTree::discrete(4), hard("value 4 not in range [1, 4)")},
      {"below start", d13, ValueTree::discrete(0), hard("value 0 not in range [1, 4)")},
      {"start itself", d13, ValueTree::discrete(1), ValueCheck::valid()},
      {"last value", d13, ValueTree::discrete(3), ValueCheck::valid()},
      {"end past i64 is named, not wrapped", discrete_record(2, kI64Max - 1), ValueTree::discrete(0),
       hard("value 0 not in range [9223372036854775806, i64::MAX+1)")},
      {"top of i64 inside such a range", discrete_record(2, kI64Max - 1),
       ValueTree::discrete(kI64Max), ValueCheck::valid()},
      {"v - start would overflow a signed difference", discrete_record(3, kI64Min),
       ValueTree::discrete(kI64Max),
       hard("value 9223372036854775807 not in range [-9223372036854775808, "
            "-9223372036854775805)")},
      {"Discrete wants an integer", d13, ValueTree::multi_discrete({1}),
       hard("expected Discrete value")},

      {"flag count", multi_binary_record({2, 3}), ValueTree::multi_binary({0, 1, 0, 1, 0}),
       hard("MultiBinary size mismatch: expected 6, got 5")},
      {"flags 0 and 1", multi_binary_record({2, 3}), ValueTree::multi_binary({0, 1, 1, 1, 0, 0}),
       ValueCheck::valid()},
      {"the first flag neither 0 nor 1 is named", multi_binary_record({2, 3}),
       ValueTree::multi_binary({0, 7, 255, 1, 0, 2}), hard("value[1] = 7 not in range [0, 2)")},
      {"a 2 after valid flags", multi_binary_record({2, 3}), ValueTree::multi_binary({1, 0, 1, 1, 0, 2}),
       hard("value[5] = 2 not in range [0, 2)")},
      {"an int8 flag byte 0xFF is -1", int8_flags, ValueTree::multi_binary({1, 255, 0}),
       hard("value[1] = -1 not in range [0, 2)")},
      {"negative dimension", multi_binary_record({2, -1}), ValueTree::multi_binary({}),
       hard("MultiBinary shape has an invalid or too-large dimension")},
      {"dimension product past 64 bits", multi_binary_record({1ll << 32, 1ll << 32}),
       ValueTree::multi_binary({}), hard("MultiBinary shape has an invalid or too-large dimension")},
      {"MultiBinary wants flags", multi_binary_record({1}), ValueTree::multi_discrete({0}),
       hard("expected MultiBinary value")},

      {"element at nvec", md, ValueTree::multi_discrete({1, 3}),
       hard("value[1] = 3 not in range [0, 3)")},
      {"negative element", md, ValueTree::multi_discrete({-1, 0}),
       hard("value[0] = -1 not in range [0, 2)")},
      {"length names nvec's count first", md, ValueTree::multi_discrete({1, 2, 0}),
       hard("MultiDiscrete size mismatch: expected 2, got 3")},
      {"in range", md, ValueTree::multi_discrete({1, 2}), ValueCheck::valid()},
      {"start and start - 2 are in", started, ValueTree::multi_discrete({3, -2}), ValueCheck::valid()},
      {"below an element's start", started, ValueTree::multi_discrete({0, 0}),
       hard("value[0] = 0 not in range [1, 4)")},
      {"at start + nvec", started, ValueTree::multi_discrete({1, 2}), hard("value[1] = 2 not in range [-2, 2)")},
      {"end past i64 is named, not wrapped",
       SpaceSpec{{1}, MultiDiscreteKind{{2}, {kI64Max - 1}}, DType::Int64}, ValueTree::multi_discrete({0}),
       hard("value[0] = 0 not in range [9223372036854775806, i64::MAX+1)")},
      {"MultiDiscrete wants integers", md, ValueTree::multi_binary({1, 2}),
       hard("expected MultiDiscrete value")},

      {"no kind", kindless_record(), ValueTree::discrete(0), hard("space type not specified")},
  });
}

// Length is checked before the charset, and both count whole UTF-8 characters rather than bytes.
// Only a value of the wrong kind is Hard.
TEST(LeafValueCheck, TextCountsCharactersAndIsSoft) {
  const SpaceSpec ab = text_record("ab", 2, 4);
  // Both length limits are inclusive. Four three-byte characters take twelve bytes, so counting
  // bytes would break the maximum of 4. The lone byte E6 is the first byte of the charset's only
  // character: a plain substring search would find it there, so membership has to be decided
  // character by character.
  expect_cases({
      {"too short", ab, ValueTree::text("a"), soft("text length 1 below minimum 2")},
      {"too long", ab, ValueTree::text("ababa"), soft("text length 5 exceeds maximum 4")},
      {"length before charset", ab, ValueTree::text("c"), soft("text length 1 below minimum 2")},
      {"outside the charset", ab, ValueTree::text("abc"), soft("character 'c' not in charset")},
      {"a and e-acute are two characters (three bytes)", ab, ValueTree::text("a\xC3\xA9"),
       soft("character '\xC3\xA9' not in charset")},
      {"fits", ab, ValueTree::text("abab"), ValueCheck::valid()},
      {"four three-byte characters are four long", text_record("", 0, 4),
       ValueTree::text("\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5"), ValueCheck::valid()},
      {"multi-byte charset", text_record("\xC3\xA9\xE6\x97\xA5", 0, 8),
       ValueTree::text("\xE6\x97\xA5\xC3\xA9\xE6\x97\xA5"), ValueCheck::valid()},
      {"a charset byte sequence is not a character of it",
       text_record("\xE6\x97\xA5", 0, 8), ValueTree::text("\xE6"),
       soft("character '\xE6' not in charset")},
      {"Text wants a text", ab, ValueTree::discrete(0), hard("expected Text value")},
  });
}

// A Dict spec listing b before a: members are visited in the spec's order.
class CompositeValueCheck : public ::testing::Test {
 protected:
  // Listing b before a makes spec order differ from sorted order, so a test can tell which of the
  // two the checker follows.
  SpaceSpec dict_ba = dict_record({{"b", discrete_record(3)},
                                   {"a", box_record({1}, DType::Float32, UniformBounds{0, 1})}});
  // One value for each verdict against member a, whose bounds are 0 to 1. The fixture is built
  // anew for each test, so changes to these do not carry over.
  ValueTree good_a = f32({0.5});
  ValueTree soft_a = f32({2.0});
  ValueTree hard_a = f32({kNaN});

  // Takes the members by value and moves out of its own copy, so good_a and the others stay intact
  // for the next row.
  ValueTree dict(std::vector<std::pair<std::string, ValueTree>> members) {
    ValueDict out;
    for (auto& [k, v] : members) out.emplace(k, std::move(v));
    return ValueTree::dict(std::move(out));
  }
};

// Members are taken in spec order; a missing key or a Hard member ends the check, while the first
// Soft is only remembered. Keys the spec does not know are looked at after that, and the
// remembered Soft is the result only if nothing Hard turned up.
TEST_F(CompositeValueCheck, DictMembersKeysAndFolding) {
  // Needed because b in dict_ba is Discrete and can fail only as Hard. Here b is a text, so a
  // one-character value gives a Soft ahead of whatever a yields.
  const SpaceSpec soft_both = dict_record({{"b", text_record("", 2, 4)},
                                           {"a", box_record({1}, DType::Float32, UniformBounds{0, 1})}});
  // Errors of a member carry its key, as in "$.b", while missing and unexpected keys are reported
  // at the path of the Dict itself. With both z and y unknown, y is named although z was listed
  // first, so the choice does not depend on insertion order.
  expect_cases({
      {"first spec key missing is named at the Dict's path", dict_ba, dict({}),
       hard("missing key 'b'")},
      {"stranger after both members checked", dict_ba,
       dict({{"a", good_a}, {"b", ValueTree::discrete(0)}, {"z", ValueTree::discrete(0)}}),
       hard("unexpected key 'z'")},
      {"smallest stranger by bytes", dict_ba,
       dict({{"a", good_a}, {"b", ValueTree::discrete(0)}, {"z", ValueTree::discrete(0)},
             {"y", ValueTree::discrete(0)}}),
       hard("unexpected key 'y'")},
      {"stranger beats a remembered Soft", dict_ba,
       dict({{"a", soft_a}, {"b", ValueTree::discrete(0)}, {"z", ValueTree::discrete(0)}}),
       hard("unexpected key 'z'")},
      {"Soft then Hard member folds to Hard", soft_both,
       dict({{"b", ValueTree::text("x")}, {"a", hard_a}}), hard_at("$.a", "Box value at element 0 is NaN")},
      {"two Soft members: the first in spec order", soft_both,
       dict({{"b", ValueTree::text("x")}, {"a", soft_a}}),
       soft_at("$.b", "text length 1 below minimum 2")},
      {"member Hard before a later missing key", dict_ba, dict({{"b", ValueTree::discrete(5)}}),
       hard_at("$.b", "value 5 not in range [0, 3)")},
      {"valid", dict_ba, dict({{"a", good_a}, {"b", ValueTree::discrete(2)}}), ValueCheck::valid()},
      {"Dict wants a dict", dict_ba, ValueTree::tuple({}), hard("expected Dict value")},
      {"empty Dict spec refuses members", dict_record({}), dict({{"k", ValueTree::discrete(0)}}),
       hard("unexpected key 'k'")},
  });
}

TEST_F(CompositeValueCheck, TupleMembersAndNestedPaths) {
  const SpaceSpec pair = tuple_record({discrete_record(3), dict_ba});
  // Puts the Soft member first: 2.0 at index 0 is out of bounds, yet the 9 at index 1 is Hard and
  // decides the result.
  const SpaceSpec soft_then_hard =
      tuple_record({box_record({1}, DType::Float32, UniformBounds{0, 1}), discrete_record(2)});
  // The length row also holds an integer where a Dict belongs, and the length is still what gets
  // reported, so it is compared before any member. Nested paths grow step by step: index 1 adds
  // "[1]", then key a adds ".a", giving "$[1].a".
  expect_cases({
      {"length", pair, ValueTree::tuple({ValueTree::discrete(0), ValueTree::discrete(0),
                                         ValueTree::discrete(0)}),
       hard("tuple length mismatch: expected 2, got 3")},
      {"nested path through tuple and dict", pair,
       ValueTree::tuple({ValueTree::discrete(0), dict({{"a", soft_a}, {"b", ValueTree::discrete(1)}})}),
       soft_at("$[1].a", "Box value at element 0 out of bounds: above high bound")},
      {"missing key reported at the nested Dict's path", pair,
       ValueTree::tuple({ValueTree::discrete(0), dict({{"a", good_a}})}),
       hard_at("$[1]", "missing key 'b'")},
      {"Soft then Hard member folds to Hard", soft_then_hard,
       ValueTree::tuple({soft_a, ValueTree::discrete(9)}), hard_at("$[1]", "value 9 not in range [0, 2)")},
      {"Tuple wants a tuple", pair, dict({}), hard("expected Tuple value")},
  });
}

// The given path takes the place of "$" and nested steps are appended to it unchanged, so member a
// of "obs" becomes "obs.a".
TEST_F(CompositeValueCheck, CustomPathIsTheRoot) {
  const ValueCheck got = check_value_at(dict_ba, dict({{"a", soft_a}, {"b", ValueTree::discrete(0)}}),
                                        "obs");
  EXPECT_EQ(got, soft_at("obs.a", "Box value at element 0 out of bounds: above high bound"));
}

// value_violation returns only the error and drops the severity, so a caller that must treat Soft
// and Hard differently needs the full check. An empty optional means the value is valid.
TEST_F(CompositeValueCheck, ValueViolationGivesSoftAndHardErrors) {
  // The parentheses around the expected error are required: the preprocessor does not group by
  // braces, so the comma inside would otherwise split it into two macro arguments.
  EXPECT_EQ(value_violation(dict_ba, dict({{"a", soft_a}, {"b", ValueTree::discrete(0)}})),
            (ValidationError{"$.a", "Box value at element 0 out of bounds: above high bound"}));
  EXPECT_EQ(value_violation(dict_ba, dict({})), (ValidationError{"$", "missing key 'b'"}));
  EXPECT_EQ(value_violation(dict_ba, dict({{"a", good_a}, {"b", ValueTree::discrete(0)}})),
            std::nullopt);
}

}  // namespace value_check_test
}  // namespace tavrel::spaces
