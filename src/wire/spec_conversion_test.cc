// Space specification records to and from the wire: which bounds form each
// dtype lands in, the byte-exact way back, and the decode errors (their
// texts and the order in which the checks run).
#include "wire/spec_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "spaces/float16.h"
#include "wire/proto_testing.h"

namespace tavrel::wire {
namespace spec_conversion_test {

using spaces::DType;
using testing::bytes_of;
using testing::concat;
using testing::hex;

// Builds wire messages and records by hand, runs them through space_spec_from_wire and
// space_spec_to_wire, and compares whole values, so a lost field or a changed byte shows up. The
// small builders fill in the fields a case needs and leave the rest at their defaults, without
// checking that the result is valid; the failure table relies on that to make broken specs.
// Successful decodes come first, then the bounds encodings, a nested round trip, and last the
// refusals, which are matched on the full error text.
spaces_pb::SpaceSpec wire_box(std::vector<std::int64_t> shape, DType dtype, spaces_pb::BoxSpec::Bounds bounds) {
  spaces_pb::SpaceSpec w;
  w.shape = std::move(shape);
  w.dtype = static_cast<std::int32_t>(dtype);
  w.spec = spaces_pb::BoxSpec{std::move(bounds)};
  return w;
}

// The shape stays empty, as for a scalar. Passing n = 0 gives a member that converts without
// trouble but fails validation, which the Dict row of the failure table uses.
spaces_pb::SpaceSpec wire_discrete(std::int64_t n) {
  spaces_pb::SpaceSpec w;
  w.dtype = static_cast<std::int32_t>(DType::Int64);
  w.spec = spaces_pb::DiscreteSpec{n, 0};
  return w;
}

// Record-side twin of wire_box. It accepts any bounds form with any dtype, so a test can pair
// float bounds with Uint8 and reach the clamping.
spaces::SpaceSpec record_box(std::vector<std::int64_t> shape, DType dtype, spaces::BoxBounds bounds) {
  spaces::SpaceSpec s;
  s.shape = std::move(shape);
  s.dtype = dtype;
  s.kind = spaces::BoxKind{std::move(bounds)};
  return s;
}

// Returns a reference into `spec`, so the spec must outlive it. std::get throws when the kind is
// not a Box, which fails the calling test.
const spaces::BoxBounds& bounds_of(const spaces::SpaceSpec& spec) {
  return std::get<spaces::BoxKind>(spec.kind).bounds;
}

// The float32 encodings of -1.0 and 2.5.
const std::vector<std::byte> kF32MinusOne = bytes_of({0x00, 0x00, 0x80, 0xBF});
// Least significant byte first: 2.5 is 1.25 * 2, encoded as 0x40200000.
const std::vector<std::byte> kF32TwoAndHalf = bytes_of({0x00, 0x00, 0x20, 0x40});

// Both bounds are exact in float32, so the doubles can be compared with == and the way back must
// give identical bytes. A value such as 0.1 would be rounded on the way.
TEST(SpaceSpecFromWire, FloatUniformBoundsBecomeFloatsAndGoBackToTheSameBytes) {
  const auto wire = wire_box({3}, DType::Float32, spaces_pb::UniformBounds{kF32MinusOne, kF32TwoAndHalf});
  auto record = space_spec_from_wire(wire);
  // The assertion has to precede the dereference: reading *record while it holds an error is
  // undefined behaviour.
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ(bounds_of(*record), spaces::BoxBounds(spaces::UniformBounds{-1.0, 2.5}));
  EXPECT_EQ(space_spec_to_wire(*record), wire);
}

// Shape {2} needs two float32 elements per side, so each side is 8 bytes. Equal elements within a
// side still come back as a list, not collapsed into the uniform form.
TEST(SpaceSpecFromWire, FloatElementwiseBoundsBecomeFloatLists) {
  const auto wire = wire_box({2}, DType::Float32,
                             spaces_pb::ElementwiseBounds{concat(kF32MinusOne, kF32MinusOne),
                                                          concat(kF32TwoAndHalf, kF32TwoAndHalf)});
  auto record = space_spec_from_wire(wire);
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ(bounds_of(*record), spaces::BoxBounds(spaces::ElementwiseBounds{{-1.0, -1.0}, {2.5, 2.5}}));
  EXPECT_EQ(space_spec_to_wire(*record), wire);
}

// The low bytes are -2^63 and the high bytes 2^63-1, the two ends of Int64. A detour through
// double would round the high end up to 2^63.
TEST(SpaceSpecFromWire, IntegerBoundsKeepTheirBytes) {
  // 2^63-1 has no double; only the typed form keeps it exact.
  const auto low = bytes_of({0, 0, 0, 0, 0, 0, 0, 0x80});
  const auto high = bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F});
  const auto uniform = wire_box({1}, DType::Int64, spaces_pb::UniformBounds{low, high});
  auto record = space_spec_from_wire(uniform);
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ(bounds_of(*record), spaces::BoxBounds(spaces::TypedUniformBounds{low, high}));
  EXPECT_EQ(space_spec_to_wire(*record), uniform);

  // The element count is the product of the shape: 2 * 3 = 6 Uint8 elements, so 6 bytes per side.
  const auto elementwise =
      wire_box({2, 3}, DType::Uint8,
               spaces_pb::ElementwiseBounds{bytes_of({0, 1, 2, 3, 4, 5}), bytes_of({9, 9, 9, 9, 9, 9})});
  record = space_spec_from_wire(elementwise);
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ(bounds_of(*record), spaces::BoxBounds(spaces::TypedElementwiseBounds{
                                    bytes_of({0, 1, 2, 3, 4, 5}), bytes_of({9, 9, 9, 9, 9, 9})}));
  EXPECT_EQ(space_spec_to_wire(*record), elementwise);
}

// A record may hold float bounds for an integer dtype; the wire then needs values that fit the
// element. For Uint8, -1 becomes 0, 300 becomes 255, NaN becomes 0 and 7.9 loses its fraction to
// become 7.
TEST(SpaceSpecToWire, FloatBoundsOfIntegerBoxesAreClamped) {
  struct Row {
    double low;
    double high;
    std::vector<std::byte> low_bytes;
    std::vector<std::byte> high_bytes;
  };
  const Row rows[] = {
      {-1.0, 300.0, bytes_of({0}), bytes_of({255})},
      {std::numeric_limits<double>::quiet_NaN(), 7.9, bytes_of({0}), bytes_of({7})},
  };
  for (const Row& row : rows) {
    const auto wire = space_spec_to_wire(record_box({2}, DType::Uint8, spaces::UniformBounds{row.low, row.high}));
    const auto& box = std::get<spaces_pb::BoxSpec>(wire.spec);
    // std::get throws for another form, so this also checks that uniform bounds stay uniform: one
    // element per side although the shape has two.
    const auto& uniform = std::get<spaces_pb::UniformBounds>(box.bounds);
    EXPECT_EQ(hex(uniform.low), hex(row.low_bytes)) << row.low;
    EXPECT_EQ(hex(uniform.high), hex(row.high_bytes)) << row.high;
  }
}

// Neither 0.1 nor 0.3 has an exact half, so this round trip loses precision. 0.1 comes back as
// 0.0999755859375.
TEST(SpaceSpecToWire, Float16BoundsComeBackAsTheNearestHalf) {
  const auto wire = space_spec_to_wire(record_box({1}, DType::Float16, spaces::UniformBounds{0.1, 0.3}));
  const auto& uniform = std::get<spaces_pb::UniformBounds>(std::get<spaces_pb::BoxSpec>(wire.spec).bounds);
  EXPECT_EQ(uniform.low.size(), 2u);
  auto back = space_spec_from_wire(wire);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  const auto& got = std::get<spaces::UniformBounds>(bounds_of(*back));
  EXPECT_EQ(got.low, spaces::float16_to_double(spaces::float16_from_double(0.1)));
  // Proves that rounding took place; the check above alone would not show that the value differs
  // from the double put in.
  EXPECT_NE(got.low, 0.1);
}

// Nests a Tuple in a Dict in a Tuple, so the conversion has to recurse through both container
// kinds. The Float64 bounds are carried without rounding, which allows comparing the whole tree at
// the end.
TEST(SpaceSpecRoundTrip, EveryKindNestedSurvives) {
  spaces::SpaceSpec text;
  text.dtype = DType::Uint8;
  text.kind = spaces::TextKind{"abc", 1, 4};
  spaces::SpaceSpec discrete;
  discrete.dtype = DType::Int64;
  discrete.kind = spaces::DiscreteKind{5, -2};
  spaces::SpaceSpec multi_binary;
  multi_binary.shape = {4};
  multi_binary.dtype = DType::Int8;
  multi_binary.kind = spaces::MultiBinaryKind{};
  spaces::SpaceSpec multi_discrete;
  multi_discrete.shape = {2};
  multi_discrete.dtype = DType::Int32;
  // A non-zero start, with one negative entry, makes a dropped or defaulted start visible in the
  // final comparison.
  multi_discrete.kind = spaces::MultiDiscreteKind{{3, 4}, {1, -2}};
  spaces::SpaceSpec tuple;
  tuple.kind = spaces::TupleKind{{discrete, record_box({2}, DType::Float64, spaces::UnboundedBounds{false})}};
  spaces::SpaceSpec dict;
  // The keys are deliberately unsorted: a conversion that sorted them, or paired them with the
  // wrong members, would fail the comparison.
  dict.kind = spaces::DictKind{
      {"z", "a", "m", "t"},
      {record_box({2}, DType::Float64, spaces::ElementwiseBounds{{-1.5, 0.0}, {1.5, 2.0}}), multi_binary,
       multi_discrete, tuple}};
  spaces::SpaceSpec root;
  root.kind = spaces::TupleKind{{dict, text}};

  auto back = space_spec_from_wire(space_spec_to_wire(root));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, root) << "Dict keys keep their order, the unbounded flag its value";
}

// Runs four starts against nvec {3, 4}: none, all zero, {1, -2}, and one of the wrong length. The
// first two must decode to equal results.
TEST(SpaceSpecFromWire, MultiDiscreteStartIsCarriedAndZeroWhenAbsent) {
  spaces_pb::SpaceSpec wire;
  wire.shape = {2};
  wire.dtype = static_cast<std::int32_t>(DType::Int32);
  // What an older peer sends: nvec alone.
  wire.spec = spaces_pb::MultiDiscreteSpec{{3, 4}, {}};
  auto old_peer = space_spec_from_wire(wire);
  ASSERT_TRUE(old_peer.has_value()) << old_peer.error().message();
  EXPECT_EQ(*old_peer, (spaces::SpaceSpec{{2}, spaces::MultiDiscreteKind{{3, 4}, {}}, DType::Int32}));
  // An explicit all-zero start is the same space.
  wire.spec = spaces_pb::MultiDiscreteSpec{{3, 4}, {0, 0}};
  EXPECT_EQ(space_spec_from_wire(wire), old_peer);
  wire.spec = spaces_pb::MultiDiscreteSpec{{3, 4}, {1, -2}};
  auto started = space_spec_from_wire(wire);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(spaces::spec_kind<spaces::MultiDiscreteKind>(*started)->start, (std::vector<std::int64_t>{1, -2}));
  // The start must also survive the way out, not just the decoding.
  EXPECT_EQ(std::get<spaces_pb::MultiDiscreteSpec>(space_spec_to_wire(*started).spec).start,
            (std::vector<std::int64_t>{1, -2}));
  // One start for two nvec entries. The "$: " in front of the expected text shows that the refusal
  // comes from validating the whole spec, not from the conversion steps before it.
  wire.spec = spaces_pb::MultiDiscreteSpec{{3, 4}, {1}};
  auto refused = space_spec_from_wire(wire);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            ProtocolError::decode("$: [MultiDiscrete] start length mismatch: expected len(start) == len(nvec)"));
}

struct FailRow {
  // Printed when a row fails, since the rows share one loop and one set of assertions.
  const char* what;
  spaces_pb::SpaceSpec wire;
  std::string text;  // DecodeError text
};

// Takes the spec by value, so the caller's copy is unchanged, and a raw number, so that values
// with no DType such as 13, -1 or 99 can be set.
spaces_pb::SpaceSpec with_dtype(spaces_pb::SpaceSpec w, std::int32_t dtype) {
  w.dtype = dtype;
  return w;
}

// Keys and members pair up by position. Duplicate keys are kept as given, which the last failure
// row depends on.
spaces_pb::SpaceSpec wire_dict(std::vector<std::string> keys, std::vector<spaces_pb::SpaceSpec> members) {
  spaces_pb::SpaceSpec w;
  w.spec = spaces_pb::DictSpec{std::move(keys), std::move(members)};
  return w;
}

spaces_pb::SpaceSpec wire_tuple(std::vector<spaces_pb::SpaceSpec> members) {
  spaces_pb::SpaceSpec w;
  w.spec = spaces_pb::TupleSpec{std::move(members)};
  return w;
}

// Several rows fix the order of the checks as well as their texts: each of these inputs must yield
// the one listed message, so moving a check can break a row even if the input is still refused.
TEST(SpaceSpecFromWire, RefusesWhatAPeerCanGetWrong) {
  const auto four = bytes_of({0, 0, 0, 0});
  const auto eight = bytes_of({0, 0, 0, 0, 0, 0, 0, 0});
  // Four bytes per side are too few for Int64, so these bounds would be refused too. Getting the
  // dtype message instead proves that the dtype is checked first.
  const auto bad_bounds = spaces_pb::UniformBounds{four, four};
  // Two rows overflow at different steps. 2^30 * 2^30 * 2^30 is 2^90, so the element count itself
  // does not fit 64 bits; a single dimension of 2^62 does fit, but at 8 bytes per Float64 the
  // length is 2^65.
  const FailRow rows[] = {
      {"short Int64 low", wire_box({1}, DType::Int64, spaces_pb::UniformBounds{four, eight}),
       "Box bounds `low` carries 4 bytes; expected 8 (1 Int64 scalar(s))"},
      {"short Int64 high", wire_box({1}, DType::Int64, spaces_pb::UniformBounds{eight, four}),
       "Box bounds `high` carries 4 bytes; expected 8 (1 Int64 scalar(s))"},
      {"uniform without dtype", wire_box({1}, DType::Unspecified, spaces_pb::UniformBounds{eight, eight}),
       "Box bounds require a concrete dtype"},
      {"dtype 13 is refused before the bounds are looked at",
       with_dtype(wire_box({1}, DType::Int64, bad_bounds), 13), "unknown proto dtype value: 13"},
      {"negative dtype", with_dtype(wire_box({1}, DType::Int64, bad_bounds), -1),
       "unknown proto dtype value: -1"},
      {"elementwise under shape []", wire_box({}, DType::Uint8, spaces_pb::ElementwiseBounds{}),
       "typed elementwise Box bounds require a non-empty shape"},
      {"elementwise under shape [2, 0]", wire_box({2, 0}, DType::Uint8, spaces_pb::ElementwiseBounds{}),
       "typed elementwise Box bounds shape[1] must be > 0"},
      {"elementwise shape product past 64 bits",
       wire_box({1 << 30, 1 << 30, 1 << 30}, DType::Uint8, spaces_pb::ElementwiseBounds{}),
       "typed elementwise Box bounds shape product overflowed"},
      {"elementwise byte length past 64 bits",
       wire_box({std::int64_t{1} << 62}, DType::Float64, spaces_pb::ElementwiseBounds{}),
       "Box bounds byte length overflowed"},
      {"elementwise count from the shape", wire_box({2, 3}, DType::Int16, spaces_pb::ElementwiseBounds{four, four}),
       "Box bounds `low` carries 4 bytes; expected 12 (6 Int16 scalar(s))"},
      {"Box without bounds fails validation", wire_box({1}, DType::Float32, {}), "$: [Box] bounds must be set"},
      {"no kind", spaces_pb::SpaceSpec{}, "$: spec must be set"},
      {"a bad Dict member reports its own message from $",
       wire_dict({"a", "b"}, {wire_discrete(3), wire_discrete(0)}), "$: [Discrete] n must be > 0"},
      {"a bad member dtype deep inside a Tuple",
       wire_tuple({wire_discrete(2), wire_tuple({with_dtype(wire_discrete(2), 99)})}),
       "unknown proto dtype value: 99"},
      {"the whole spec is validated after its members",
       wire_dict({"a", "a"}, {wire_discrete(3), wire_discrete(4)}), "$: [Dict] keys must be unique; duplicate: a"},
  };
  for (const FailRow& row : rows) {
    auto result = space_spec_from_wire(row.wire);
    // A row that unexpectedly decodes ends the test here, because error() may not be read from a
    // result that holds a value; a wrong text below lets the later rows run.
    ASSERT_FALSE(result.has_value()) << row.what;
    EXPECT_EQ(result.error(), ProtocolError::decode(row.text)) << row.what << ": " << result.error().message();
  }
}

}  // namespace spec_conversion_test
}  // namespace tavrel::wire
