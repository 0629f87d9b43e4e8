// SpaceSpec constructors, bounds inputs, and the error renderings.
#include "spaces/space_spec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "spaces/space_error.h"

namespace tavrel::spaces {
namespace space_spec_test {

// The tests drive the spec constructors and look at both outcomes: accepted specs are opened
// through spec_kind and compared field by field, refused ones are compared as their full rendered
// text, which pins the path as well as the wording. The path tells the two failing stages of a Box
// apart, "Box" for encoding and "$" for validation. Several cases hold more than one possible
// error, or sit exactly on a limit, to fix the order and the edges of the checks.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

// Success renders as "ok", so a spec that was wrongly accepted shows up as a plain text mismatch
// instead of a read of a missing error.
std::string error_text(const std::expected<SpaceSpec, ValidationError>& r) {
  return r ? std::string("ok") : fmt_validation_error(r.error());
}

// nullptr stands for a spec of another kind as well as for a Box whose bounds have another form.
const TypedUniformBounds* typed_uniform(const SpaceSpec& spec) {
  const auto* box = spec_kind<BoxKind>(spec);
  return box ? std::get_if<TypedUniformBounds>(&box->bounds) : nullptr;
}

TEST(BoxSpec, IntUniformBoundsAreRangeCheckedAndEncoded) {
  auto out_of_range = box_spec({3}, DType::Uint8, IntUniformBounds{-1, 10});
  EXPECT_EQ(error_text(out_of_range),
            "Box: cannot encode integer Box bounds: value -1 is out of range for Uint8");

  // -5 fits Int8, so the check passes low and stops at high, one above the maximum of 127.
  auto high_bad = box_spec({3}, DType::Int8, IntUniformBounds{-5, 128});
  EXPECT_EQ(error_text(high_bad),
            "Box: cannot encode integer Box bounds: value 128 is out of range for Int8");

  // Both ends of the Uint8 range are accepted. Uniform bounds encode to one element each, so a
  // shape of three still gives a single byte for low and for high.
  auto full = box_spec({3}, DType::Uint8, IntUniformBounds{0, 255});
  ASSERT_TRUE(full) << error_text(full);
  const auto* b = typed_uniform(*full);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->low, bytes({0x00}));
  EXPECT_EQ(b->high, bytes({0xFF}));
  EXPECT_EQ(full->shape, (std::vector<std::int64_t>{3}));
  EXPECT_EQ(full->dtype, DType::Uint8);

  auto i16 = box_spec({1}, DType::Int16, IntUniformBounds{-2, 300});
  ASSERT_TRUE(i16);
  // Elements are stored low byte first: -2 is 0xFFFE and becomes FE FF, 300 is 0x012C and becomes
  // 2C 01.
  EXPECT_EQ(typed_uniform(*i16)->low, bytes({0xFE, 0xFF}));
  EXPECT_EQ(typed_uniform(*i16)->high, bytes({0x2C, 0x01}));
}

TEST(BoxSpec, EncodedBoundsAreStillValidated) {
  // Encoding succeeds; the order check of validation then refuses it at "$".
  EXPECT_EQ(error_text(box_spec({2}, DType::Int32, IntUniformBounds{5, 4})),
            "$: [Box] typed bounds invalid: low>high at element 0");
  // An empty shape still stands for one element, so there is an element 0 whose bounds can be out
  // of order.
  EXPECT_EQ(error_text(box_spec({}, DType::Int32, IntUniformBounds{5, 4})),
            "$: [Box] typed bounds invalid: low>high at element 0");
  // Without a dtype there is no width to encode to, so the failure comes from the encoding step
  // and is reported at "Box".
  EXPECT_EQ(error_text(box_spec({2}, DType::Unspecified, IntUniformBounds{0, 4})),
            "Box: cannot encode integer Box bounds: cannot encode or decode scalars with "
            "unspecified dtype");
}

TEST(BoxSpec, IntElementwiseChecksAllOfLowBeforeHigh) {
  // high[0] is out of range too, but every low entry is checked first.
  auto r = box_spec({2}, DType::Uint8, IntElementwiseBounds{{0, -7}, {999, 5}});
  EXPECT_EQ(error_text(r), "Box: cannot encode integer Box bounds: value -7 is out of range for Uint8");

  // 65535 is the largest Uint16. The elements follow one another at two bytes each, so {0, 1}
  // becomes 00 00 01 00.
  auto ok = box_spec({2}, DType::Uint16, IntElementwiseBounds{{0, 1}, {65535, 2}});
  ASSERT_TRUE(ok) << error_text(ok);
  const auto& b = std::get<TypedElementwiseBounds>(spec_kind<BoxKind>(*ok)->bounds);
  EXPECT_EQ(b.low, bytes({0, 0, 1, 0}));
  EXPECT_EQ(b.high, bytes({0xFF, 0xFF, 2, 0}));

  // Encoding does not look at the shape: two values give 4 bytes without an error, and validation
  // then asks for 3 x 2 = 6.
  EXPECT_EQ(error_text(box_spec({3}, DType::Uint16, IntElementwiseBounds{{0, 1}, {2, 2}})),
            "$: [Box] typed bounds invalid: expected 6 bytes each (3 x 2-byte uint16), got "
            "low=4, high=4");
}

TEST(BoxSpec, NumberUniformWordsDependOnDtype) {
  const std::uint64_t u64_max = ~std::uint64_t{0};
  auto u64 = box_spec({1}, DType::Uint64, NumberUniformBounds{0, u64_max});
  ASSERT_TRUE(u64) << error_text(u64);
  EXPECT_EQ(typed_uniform(*u64)->high, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

  // The all-ones word is read as an unsigned number and refused, not reinterpreted as -1, which
  // would fit Int64.
  EXPECT_EQ(error_text(box_spec({1}, DType::Int64, NumberUniformBounds{0, u64_max})),
            "Box: cannot encode integer Box bounds: value 18446744073709551615 is out of range "
            "for Int64");

  // For float types the words are double bit patterns.
  auto f32 = box_spec({1}, DType::Float32,
                      NumberUniformBounds{std::bit_cast<std::uint64_t>(-1.0),
                                          std::bit_cast<std::uint64_t>(0.5)});
  ASSERT_TRUE(f32) << error_text(f32);
  // The doubles are narrowed to four-byte floats, low byte first: -1.0 is 0xBF800000 and 0.5 is
  // 0x3F000000.
  EXPECT_EQ(typed_uniform(*f32)->low, bytes({0x00, 0x00, 0x80, 0xBF}));
  EXPECT_EQ(typed_uniform(*f32)->high, bytes({0x00, 0x00, 0x00, 0x3F}));
}

// Bounds that are not given as integers or words keep their form in the record, so they compare
// equal to what was passed in.
TEST(BoxSpec, PassThroughForms) {
  auto uniform = box_spec({2, 3}, DType::Float32, UniformBounds{-1.0, 1.0});
  ASSERT_TRUE(uniform);
  EXPECT_EQ(spec_kind<BoxKind>(*uniform)->bounds, BoxBounds(UniformBounds{-1.0, 1.0}));

  auto unbounded = box_spec({2}, DType::Int8, UnboundedBounds{false});
  ASSERT_TRUE(unbounded);
  EXPECT_EQ(spec_kind<BoxKind>(*unbounded)->bounds, BoxBounds(UnboundedBounds{false}));

  // Double bounds skip the encoding step, so a fraction on an integer dtype is found by validation
  // and reported at "$".
  EXPECT_EQ(error_text(box_spec({2}, DType::Uint8, UniformBounds{0.5, 3})),
            "$: [Box] integer-dtype bound low=0.5 must be a finite whole number");
}

TEST(Constructors, BuildRecordsOrReturnFirstError) {
  auto d = discrete_spec(5, -2, DType::Int64);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (SpaceSpec{{}, DiscreteKind{5, -2}, DType::Int64}));
  EXPECT_EQ(error_text(discrete_spec(0, 0, DType::Int64)), "$: [Discrete] n must be > 0");
  // The last value is 0 + 300 - 1 = 299, above the Uint8 maximum of 255, although the start itself
  // fits.
  EXPECT_EQ(error_text(discrete_spec(300, 0, DType::Uint8)),
            "$: [Discrete] value 299 does not fit dtype uint8");
  // Int16 is refused because validate_discrete accepts only Uint8, Int32 and Int64.
  EXPECT_EQ(error_text(discrete_spec(2, 0, DType::Int16)),
            "$: [Discrete] Discrete.dtype must be an integer type; got Int16");
  // With n = 2 the last value would be one past the largest int64, so the overflow check answers
  // before the dtype check.
  EXPECT_EQ(error_text(discrete_spec(2, std::numeric_limits<std::int64_t>::max(), DType::Int64)),
            "$: [Discrete] start + (n-1) overflowed i64");

  const MultiBinaryArgs mb = multi_binary_shape(4);
  EXPECT_EQ(mb.shape, (std::vector<std::int64_t>{4}));
  EXPECT_EQ(mb.dtype, DType::Uint8);
  auto binary = multi_binary_spec(mb.shape, mb.dtype);
  ASSERT_TRUE(binary);
  EXPECT_TRUE(spec_kind<MultiBinaryKind>(*binary));

  auto t = text_spec("", 1, 1);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->dtype, DType::Uint8);
  EXPECT_TRUE(t->shape.empty());
  EXPECT_TRUE(text_spec("ab", 0, 3));
  EXPECT_EQ(error_text(text_spec("ab", -1, 3)), "$: [Text] min_length must be >= 0");
  EXPECT_EQ(error_text(text_spec("ab", 5, 1)), "$: [Text] min_length must be <= max_length");
}

TEST(Constructors, MultiDiscreteCarriesPreparedError) {
  // 256 is the largest count Uint8 can hold from a start of 0, since the last value is then 255.
  auto ok = multi_discrete_spec({2}, {3, 256}, DType::Uint8);
  ASSERT_TRUE(ok) << error_text(ok);
  EXPECT_EQ(spec_kind<MultiDiscreteKind>(*ok)->nvec, (std::vector<std::int64_t>{3, 256}));

  const ValidationError carried{"$", "nvec must be a sequence of integers"};
  // std::unexpected selects the overload that takes prepared arguments, which must hand the error
  // back with path and message untouched.
  auto r = multi_discrete_spec(std::unexpected(carried));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), carried);

  auto built = multi_discrete_spec(MultiDiscreteArgs{{3}, {2, 2}, DType::Int64, {}});
  EXPECT_EQ(error_text(built),
            "$: [MultiDiscrete] shape mismatch: expected len(nvec) == numel(shape)");
}

TEST(Constructors, MultiDiscreteKeepsAStartAndEmptiesAZeroOne) {
  // Element 0 takes 1 to 3 and element 1 takes -2 to 1, all within Int32.
  auto started = multi_discrete_spec({2}, {3, 4}, DType::Int32, {1, -2});
  ASSERT_TRUE(started) << error_text(started);
  EXPECT_EQ(spec_kind<MultiDiscreteKind>(*started)->start, (std::vector<std::int64_t>{1, -2}));
  // An all-zero start is the same space as none, so the two compare equal.
  auto zeros = multi_discrete_spec({2}, {3, 4}, DType::Int32, {0, 0});
  ASSERT_TRUE(zeros) << error_text(zeros);
  EXPECT_EQ(*zeros, *multi_discrete_spec({2}, {3, 4}, DType::Int32));
  EXPECT_TRUE(spec_kind<MultiDiscreteKind>(*zeros)->start.empty());
  // The three starts are nonzero, so the list is not emptied and its length is compared with the
  // two counts.
  EXPECT_EQ(error_text(multi_discrete_spec(MultiDiscreteArgs{{2}, {3, 4}, DType::Int32, {1, 2, 3}})),
            "$: [MultiDiscrete] start length mismatch: expected len(start) == len(nvec)");
}

TEST(Constructors, DictOrdersKeysByBytesAndTupleKeepsOrder) {
  // The two specs differ in n, so the comparison of spaces below shows that each member moved
  // together with its key.
  const SpaceSpec d2 = *discrete_spec(2, 0, DType::Int64);
  const SpaceSpec d3 = *discrete_spec(3, 0, DType::Int64);
  std::map<std::string, SpaceSpec> members{{"b", d2}, {"a", d3}, {"\xC3\xA9", d2}, {"Z", d3}};
  auto dict = dict_spec(members);
  ASSERT_TRUE(dict);
  const auto* k = spec_kind<DictKind>(*dict);
  ASSERT_NE(k, nullptr);
  // Byte order: "Z" (0x5A) < "a" < "b" < "é" (0xC3 0xA9, above ASCII).
  EXPECT_EQ(k->keys, (std::vector<std::string>{"Z", "a", "b", "\xC3\xA9"}));
  EXPECT_EQ(k->spaces, (std::vector<SpaceSpec>{d3, d3, d2, d2}));
  EXPECT_EQ(dict->dtype, DType::Unspecified);
  EXPECT_TRUE(dict_spec({}));

  std::vector<SpaceSpec> list;
  // d3 goes in before d2, so a tuple that sorted its members would fail the comparison.
  spec_list_push(list, d3);
  spec_list_push(list, d2);
  auto tuple = tuple_spec(list);
  ASSERT_TRUE(tuple);
  EXPECT_EQ(spec_kind<TupleKind>(*tuple)->spaces, (std::vector<SpaceSpec>{d3, d2}));

  // Built by hand because discrete_spec would refuse n = 0; this is how an invalid member gets
  // into a container.
  SpaceSpec broken{{}, DiscreteKind{0, 0}, DType::Int64};
  // tuple_spec refuses the list, so value_or yields the broken Discrete itself. It becomes the
  // member "obs" directly, which is why the path has no "[1]" part.
  EXPECT_EQ(error_text(dict_spec({{"obs", tuple_spec({d2, broken}).value_or(broken)}})),
            "$.obs: [Discrete] n must be > 0");
  EXPECT_EQ(error_text(tuple_spec({d2, broken})), "$[1]: [Discrete] n must be > 0");
}

TEST(SpaceSpecRecord, CopyIsDeepAndEqualityIsStructural) {
  SpaceSpec inner = *text_spec("xy", 1, 4);
  SpaceSpec outer = *tuple_spec({inner, *discrete_spec(2, 0, DType::Uint8)});
  SpaceSpec copy = outer;
  EXPECT_EQ(copy, outer);
  // Changes a text two levels down in the copy; if the nested members were shared, outer would
  // change with it and both checks below would fail.
  std::get<TextKind>(std::get<TupleKind>(copy.kind).spaces[0].kind).charset = "z";
  EXPECT_NE(copy, outer);
  EXPECT_EQ(std::get<TextKind>(std::get<TupleKind>(outer.kind).spaces[0].kind).charset, "xy");
}

TEST(ErrorTexts, Rendering) {
  EXPECT_EQ(fmt_validation_error({"$.pos[2]", "[Text] max_length must be > 0"}),
            "$.pos[2]: [Text] max_length must be > 0");
  EXPECT_EQ(dict_member_path("$", "obs"), "$.obs");
  EXPECT_EQ(tuple_member_path("$.obs", 12), "$.obs[12]");
  EXPECT_EQ(fmt_space_error(SpaceError::invalid_space("x")), "invalid space: x");
  EXPECT_EQ(fmt_space_error(SpaceError::invalid_value("y")), "invalid value: y");
  EXPECT_EQ(fmt_space_error(SpaceError::runtime("z")), "runtime error: z");
}

}  // namespace space_spec_test
}  // namespace tavrel::spaces
