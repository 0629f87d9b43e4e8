// validate_spec: each kind's checks, their order, and member paths.
#include "spaces/spec_validation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "spaces/space_spec.h"

namespace tavrel::spaces {
namespace spec_validation_test {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Listed values are stored in order, the first at the lowest address. The cast to std::byte keeps
// the low eight bits, so entries belong in 0..255: 0xFF stays 255, but 256 would silently become
// 0.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

// Raw records, built without the validating constructors.
SpaceSpec box(std::vector<std::int64_t> shape, DType dtype, BoxBounds bounds) {
  // The aggregate is filled in field order: shape, kind, dtype. Nothing is checked here, so a row
  // can hold a shape, dtype and bounds that contradict each other.
  return SpaceSpec{std::move(shape), BoxKind{std::move(bounds)}, dtype};
}
// The default shape is a plain valid one, since uniform bounds are one scalar pair whatever the
// shape; a row that keeps it can fail only on its bounds or dtype.
SpaceSpec uniform_box(DType dtype, double low, double high, std::vector<std::int64_t> shape = {3}) {
  return box(std::move(shape), dtype, UniformBounds{low, high});
}
// With the Int64 default, any range that does not overflow i64 also fits the dtype, so a row must
// name a narrower dtype to reach the range check.
SpaceSpec discrete(std::int64_t n, std::int64_t start = 0, DType dtype = DType::Int64) {
  return SpaceSpec{{}, DiscreteKind{n, start}, dtype};
}
SpaceSpec multi_binary(std::vector<std::int64_t> shape, DType dtype) {
  return SpaceSpec{std::move(shape), MultiBinaryKind{}, dtype};
}
// An empty `start` means that each element counts from 0, so nvec[j] alone decides the largest
// value, nvec[j] - 1. A non-empty one needs an entry for each nvec entry.
SpaceSpec multi_discrete(std::vector<std::int64_t> shape, std::vector<std::int64_t> nvec,
                         DType dtype = DType::Int64, std::vector<std::int64_t> start = {}) {
  return SpaceSpec{std::move(shape), MultiDiscreteKind{std::move(nvec), std::move(start)}, dtype};
}
SpaceSpec text(std::int64_t min_length, std::int64_t max_length) {
  // Uint8 is the one dtype a Text spec may carry, so rows that vary the lengths get past the dtype
  // check.
  return SpaceSpec{{}, TextKind{"", min_length, max_length}, DType::Uint8};
}
// The two vectors run in parallel, key i naming space i. Their lengths are not compared here,
// which lets a row build a mismatch.
SpaceSpec dict(std::vector<std::string> keys, std::vector<SpaceSpec> spaces) {
  // A Dict has no dtype of its own: anything but Unspecified is refused, and the same holds for
  // `tuple` below.
  return SpaceSpec{{}, DictKind{std::move(keys), std::move(spaces)}, DType::Unspecified};
}
SpaceSpec tuple(std::vector<SpaceSpec> spaces) {
  return SpaceSpec{{}, TupleKind{std::move(spaces)}, DType::Unspecified};
}
// Sets one field through a pointer to member on its own copy of the spec. Rows use it to spoil a
// single field of an otherwise valid spec, so the expected message can come only from that field's
// check.
template <class T>
SpaceSpec with(SpaceSpec spec, T SpaceSpec::*field, T value) {
  spec.*field = std::move(value);
  return spec;
}

// One table entry: a spec and the outcome expected of it. `name` appears in each assertion's
// output, because all rows of a table fail at the same source line.
struct Row {
  const char* name;
  SpaceSpec spec;
  std::string path;     // empty when the spec is valid
  std::string message;
};

// Checks path and message by exact text, so rewording a validator message means updating its rows
// here. A wrong path or message is reported and the loop goes on, but a row that passes when it
// should fail ends the whole table.
void run_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    auto r = validate_spec(row.spec);
    // An empty path can stand for "valid" because each reported path starts at the root, "$", and
    // so is never empty.
    if (row.path.empty()) {
      // error() may be read only when there is no value, hence the condition inside the failure
      // text.
      EXPECT_TRUE(r) << row.name << ": " << (r ? "" : fmt_validation_error(r.error()));
    } else {
      // This has to be an ASSERT: it returns from run_rows before the next lines call error() on a
      // result that holds none.
      ASSERT_FALSE(r) << row.name;
      EXPECT_EQ(r.error().path, row.path) << row.name;
      EXPECT_EQ(r.error().message, row.message) << row.name;
    }
  }
}

TEST(ValidateSpec, MissingKind) {
  run_rows({{"no kind", SpaceSpec{}, "$", "spec must be set"}});
}

// An empty shape is accepted here, unlike for MultiBinary and MultiDiscrete. The element count is
// held to 64 unsigned bits: 2^32 * 2^32 = 2^64 is one too many, while 2^32 * (2^32 - 1) = 2^64 -
// 2^32 fits. With two bad dimensions, the lower index is reported.
TEST(ValidateSpec, BoxShapeAndDtype) {
  // These bounds pass for each dtype used with them, so the failing rows that share them fail on
  // shape or dtype.
  const UnboundedBounds ub{true};
  run_rows({
      {"rank 0: a scalar Box", box({}, DType::Float32, ub), "", ""},
      {"rank 0 without dtype", box({}, DType::Unspecified, ub), "$", "[Box] dtype must be set"},
      {"no dtype", box({2}, DType::Unspecified, ub), "$", "[Box] dtype must be set"},
      {"zero dim", box({2, 0}, DType::Float32, ub), "$", "[Box] shape[1] must be > 0"},
      {"first bad dim wins", box({-1, 0}, DType::Float32, ub), "$", "[Box] shape[0] must be > 0"},
      {"product overflow", box({1LL << 32, 1LL << 32}, DType::Float32, ub), "$",
       "Box.shape product overflowed"},
      {"u64 product fits", box({1LL << 32, (1LL << 32) - 1}, DType::Float32, ub), "", ""},
      {"absent bounds", box({2}, DType::Float32, std::monostate{}), "$",
       "[Box] bounds must be set"},
      {"unbounded", box({2}, DType::Uint8, UnboundedBounds{false}), "", ""},
  });
}

// An integer bound may lie outside the dtype's range only if clamping it admits the same values.
// For uint8, low=-5 becomes 0 and high=300 becomes 255, which changes nothing; low=256 would
// become 255 and wrongly admit 255, and high=-1 would wrongly admit 0. Order is tested before this
// rule, so 0 and -1 give "low > high". The i64 row uses 2^63 because the maximum, 2^63 - 1, has no
// exact double and rounds up to it, so a plain comparison with the converted maximum would miss
// it.
TEST(ValidateSpec, BoxUniformBounds) {
  run_rows({
      {"u8 clamps harmlessly", uniform_box(DType::Uint8, -5, 300), "", ""},
      {"u8 low 256", uniform_box(DType::Uint8, 256, 300), "$",
       "[Box] integer-dtype bound low=256 is not representable in uint8 and would saturate to a "
       "different admitted set"},
      {"u8 low 255", uniform_box(DType::Uint8, 255, 300), "", ""},
      {"u8 high -1", uniform_box(DType::Uint8, -5, -1), "$",
       "[Box] integer-dtype bound high=-1 is not representable in uint8 and would saturate to a "
       "different admitted set"},
      {"fractional", uniform_box(DType::Uint8, 0.5, 300), "$",
       "[Box] integer-dtype bound low=0.5 must be a finite whole number"},
      {"-inf on integer type", uniform_box(DType::Uint8, -kInf, 10), "$",
       "[Box] integer-dtype bound low=-inf must be a finite whole number"},
      {"high inf", uniform_box(DType::Int32, 0, kInf), "$",
       "[Box] integer-dtype bound high=inf must be a finite whole number"},
      {"low checked before high", uniform_box(DType::Int8, 0.5, 1000.5), "$",
       "[Box] integer-dtype bound low=0.5 must be a finite whole number"},
      {"order", uniform_box(DType::Uint8, 0, -1), "$", "[Box] scalar bounds invalid: low > high"},
      {"bool exempt", uniform_box(DType::Bool, 0, 1), "", ""},
      {"float exempt", uniform_box(DType::Float32, -kInf, 0.5), "", ""},
      {"NaN before order", uniform_box(DType::Float32, 1, kNan), "$",
       "[Box] scalar bounds invalid: NaN bound"},
      {"NaN low", uniform_box(DType::Float32, kNan, 0), "$",
       "[Box] scalar bounds invalid: NaN bound"},
      {"float order", uniform_box(DType::Float32, 2, 1), "$",
       "[Box] scalar bounds invalid: low > high"},
      {"i8 high -129", uniform_box(DType::Int8, -200, -129), "$",
       "[Box] integer-dtype bound high=-129 is not representable in int8 and would saturate to a "
       "different admitted set"},
      {"i8 high -128", uniform_box(DType::Int8, -200, -128), "", ""},
      {"i64 low 2^63", uniform_box(DType::Int64, 9223372036854775808.0, 1e19), "$",
       "[Box] integer-dtype bound low=9223372036854776000 is not representable in int64 and would "
       "saturate to a different admitted set"},
      {"u64 high 1e20 fine", uniform_box(DType::Uint64, 0, 1e20), "", ""},
      {"u64 low 2^64", uniform_box(DType::Uint64, 18446744073709551616.0, 1e20), "$",
       "[Box] integer-dtype bound low=18446744073709552000 is not representable in uint64 and "
       "would saturate to a different admitted set"},
  });
}

// The two lengths are compared with each other first and with the element count second: 3 against
// 4 is a mismatch, 3 against 3 is "expected length 4". After that each element goes through all
// its checks before the next one, so low=5, high=1 at element 2 hides the NaN at element 3.
TEST(ValidateSpec, BoxElementwiseBounds) {
  // The default shape has 2 * 2 = 4 elements, so each side needs four entries; the vectors are
  // separate so that a row can make them differ.
  auto ew = [](DType dtype, std::vector<double> low, std::vector<double> high,
               std::vector<std::int64_t> shape = {2, 2}) {
    return box(std::move(shape), dtype, ElementwiseBounds{std::move(low), std::move(high)});
  };
  run_rows({
      {"valid", ew(DType::Float32, {0, 0, 0, 0}, {1, 1, 1, 1}), "", ""},
      {"lengths differ", ew(DType::Float32, {0, 0, 0}, {1, 1, 1, 1}), "$",
       "[Box] tensor bounds invalid: low/high length mismatch"},
      {"wrong length", ew(DType::Float32, {0, 0, 0}, {1, 1, 1}), "$",
       "[Box] tensor bounds invalid: expected length 4"},
      {"NaN at 1", ew(DType::Float32, {0, kNan, 5, 0}, {1, 1, 1, 1}), "$",
       "[Box] tensor bounds invalid: NaN bound at element 1"},
      {"order at 2", ew(DType::Float32, {0, 0, 5, kNan}, {1, 1, 1, 1}), "$",
       "[Box] tensor bounds invalid: low>high at element 2"},
      // Element 0's integer rule fails before element 1's NaN is looked at.
      {"element by element", ew(DType::Uint8, {0.5, kNan, 0, 0}, {1, 1, 1, 1}), "$",
       "[Box] integer-dtype bound low=0.5 must be a finite whole number"},
      {"high rule after low", ew(DType::Uint8, {0, 0, 0, 0}, {1, 1, 2.5, 1}), "$",
       "[Box] integer-dtype bound high=2.5 must be a finite whole number"},
      {"integer saturation", ew(DType::Int16, {0, 40000, 0, 0}, {1, 50000, 1, 1}), "$",
       "[Box] integer-dtype bound low=40000 is not representable in int16 and would saturate to "
       "a different admitted set"},
  });
}

// Typed bounds are raw bytes decoded by the Box's dtype, and their length is checked before any
// value is read. Uniform bounds hold one element per side, so int32 needs 4 bytes; elementwise
// bounds hold them all, so shape {2, 3} of uint8 needs 6. In the overflow row 2^62 * 2 = 2^63
// elements still fit in 64 bits, but at 2 bytes each they make 2^64, and this is reported ahead of
// the empty buffers' length.
TEST(ValidateSpec, BoxTypedBounds) {
  // The low byte comes first in these buffers. Read as unsigned, these two bytes would be 65535
  // and the "signed ok" row would fail.
  const Bytes i16_neg1 = bytes({0xFF, 0xFF});
  const Bytes i16_one = bytes({0x01, 0x00});
  // Low byte first this is 0x7E00: all exponent bits set and a nonzero fraction, which makes it a
  // NaN in half precision.
  const Bytes f16_nan = bytes({0x00, 0x7E});
  const Bytes f16_one = bytes({0x00, 0x3C});
  // The same eight bytes are 2^64 - 1 as uint64 and -1 as int64. Used as low against a high of 1,
  // they fail for Uint64 and pass for Int64, which shows that the dtype picks the signedness.
  const Bytes u64_max = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  const Bytes u64_one = bytes({1, 0, 0, 0, 0, 0, 0, 0});
  run_rows({
      {"u8 0..255", box({3}, DType::Uint8, TypedUniformBounds{bytes({0}), bytes({255})}), "", ""},
      {"i32 short", box({3}, DType::Int32, TypedUniformBounds{bytes({0, 0}), bytes({1, 0})}), "$",
       "[Box] typed bounds invalid: expected 4 bytes each (1 x 4-byte int32), got low=2, high=2"},
      {"high length", box({3}, DType::Int16, TypedUniformBounds{i16_neg1, bytes({1})}), "$",
       "[Box] typed bounds invalid: expected 2 bytes each (1 x 2-byte int16), got low=2, high=1"},
      {"signed order", box({3}, DType::Int16, TypedUniformBounds{i16_one, i16_neg1}), "$",
       "[Box] typed bounds invalid: low>high at element 0"},
      {"signed ok", box({3}, DType::Int16, TypedUniformBounds{i16_neg1, i16_one}), "", ""},
      {"u64 read unsigned", box({1}, DType::Uint64, TypedUniformBounds{u64_max, u64_one}), "$",
       "[Box] typed bounds invalid: low>high at element 0"},
      {"i64 read signed", box({1}, DType::Int64, TypedUniformBounds{u64_max, u64_one}), "", ""},
      {"f16 NaN", box({1}, DType::Float16, TypedUniformBounds{f16_one, f16_nan}), "$",
       "[Box] typed bounds invalid: NaN bound at element 0"},
      {"elementwise ok",
       box({2}, DType::Int16, TypedElementwiseBounds{bytes({0, 0, 5, 0}), bytes({1, 0, 5, 0})}),
       "", ""},
      {"elementwise order at 1",
       box({2}, DType::Int16, TypedElementwiseBounds{bytes({0, 0, 6, 0}), bytes({1, 0, 5, 0})}),
       "$", "[Box] typed bounds invalid: low>high at element 1"},
      {"elementwise length",
       box({2, 3}, DType::Uint8, TypedElementwiseBounds{bytes({0, 0}), bytes({1, 1})}), "$",
       "[Box] typed bounds invalid: expected 6 bytes each (6 x 1-byte uint8), got low=2, high=2"},
      {"elementwise bytes overflow",
       box({1LL << 62, 2}, DType::Uint16, TypedElementwiseBounds{}), "$",
       "Box typed bounds length overflowed"},
  });
}

// The last value is start + n - 1, so n=256 from 0 ends at 255 and fits uint8, while n=300 ends at
// 299. Starting at the i64 maximum is fine with n=1, as nothing is added, but overflows with n=2.
// The checks run n, then overflow, then start, then last value. Int16 is refused although Uint8,
// Int32 and Int64 get past the dtype check.
TEST(ValidateSpec, Discrete) {
  run_rows({
      {"valid", discrete(5, -2), "", ""},
      {"shape", with(discrete(2), &SpaceSpec::shape, std::vector<std::int64_t>{1}), "$",
       "[Discrete] shape must be empty"},
      {"no dtype", discrete(2, 0, DType::Unspecified), "$", "[Discrete] dtype must be set"},
      {"int16 refused", discrete(2, 0, DType::Int16), "$",
       "[Discrete] Discrete.dtype must be an integer type; got Int16"},
      {"float refused", discrete(2, 0, DType::Float32), "$",
       "[Discrete] Discrete.dtype must be an integer type; got Float32"},
      {"n 0", discrete(0), "$", "[Discrete] n must be > 0"},
      {"n checked before dtype range", discrete(-1, -5, DType::Uint8), "$",
       "[Discrete] n must be > 0"},
      {"overflow", discrete(2, kI64Max), "$", "[Discrete] start + (n-1) overflowed i64"},
      {"last at i64 max", discrete(1, kI64Max), "", ""},
      {"last too big", discrete(300, 0, DType::Uint8), "$",
       "[Discrete] value 299 does not fit dtype uint8"},
      {"start checked first", discrete(300, -1, DType::Uint8), "$",
       "[Discrete] value -1 does not fit dtype uint8"},
      {"u8 full range", discrete(256, 0, DType::Uint8), "", ""},
      {"i32 last", discrete(2, 2147483647, DType::Int32), "$",
       "[Discrete] value 2147483648 does not fit dtype int32"},
  });
}

// A rank of at least 1 is required, and the dtype is judged before the dimensions: shape {0} with
// Uint16 reports the dtype.
TEST(ValidateSpec, MultiBinary) {
  run_rows({
      {"valid", multi_binary({4}, DType::Int8), "", ""},
      {"rank 0", multi_binary({}, DType::Uint8), "$", "[MultiBinary] shape must be set (rank >= 1)"},
      {"wide type", multi_binary({4}, DType::Float32), "$",
       "[MultiBinary] dtype must be a single-byte type (bool/uint8/int8), got float32"},
      {"no dtype", multi_binary({4}, DType::Unspecified), "$", "[MultiBinary] dtype must be set"},
      {"dtype before dims", multi_binary({0}, DType::Uint16), "$",
       "[MultiBinary] dtype must be a single-byte type (bool/uint8/int8), got uint16"},
      {"zero dim", multi_binary({3, 0}, DType::Bool), "$", "[MultiBinary] shape[1] must be > 0"},
  });
}

// The length of `start` is checked before any entry of nvec, and then each element is finished
// before the next: nvec {300, 0} fails on 299 at element 0, not on the zero. For int8, start 127
// with nvec 1 and start -128 with nvec 256 both end exactly at 127. For uint8, 100 + 200 - 1 = 299
// does not fit. The message names start[j] only if that element's start is nonzero, so {5, 0}
// still gives the nvec wording for element 1.
TEST(ValidateSpec, MultiDiscrete) {
  run_rows({
      {"valid u8 edge", multi_discrete({2}, {3, 256}, DType::Uint8), "", ""},
      {"rank 0", multi_discrete({}, {2}), "$", "[MultiDiscrete] shape must be set (rank >= 1)"},
      {"no dtype", multi_discrete({1}, {2}, DType::Unspecified), "$",
       "[MultiDiscrete] dtype must be set"},
      {"bool refused", multi_discrete({1}, {2}, DType::Bool), "$",
       "[MultiDiscrete] dtype must be an integer type, got bool"},
      {"float refused", multi_discrete({1}, {2}, DType::Float64), "$",
       "[MultiDiscrete] dtype must be an integer type, got float64"},
      {"zero dim", multi_discrete({2, 0}, {2, 2}), "$",
       "[MultiDiscrete] MultiDiscrete.shape[1] must be > 0"},
      // The product overflows at dimension 1, before dimension 2 is seen.
      {"overflow before later bad dim", multi_discrete({1LL << 32, 1LL << 32, 0}, {2}), "$",
       "MultiDiscrete.shape product overflowed"},
      {"empty nvec", multi_discrete({1}, {}), "$", "[MultiDiscrete] nvec must be non-empty"},
      {"nvec zero", multi_discrete({2}, {2, 0}), "$", "[MultiDiscrete] nvec[1] must be > 0"},
      {"nvec too big", multi_discrete({2}, {3, 257}, DType::Uint8), "$",
       "[MultiDiscrete] nvec[1] - 1 = 256 does not fit dtype uint8"},
      {"nvec order", multi_discrete({2}, {300, 0}, DType::Uint8), "$",
       "[MultiDiscrete] nvec[0] - 1 = 299 does not fit dtype uint8"},
      {"shape mismatch", multi_discrete({3}, {2, 2}), "$",
       "[MultiDiscrete] shape mismatch: expected len(nvec) == numel(shape)"},
      // Starts: every element's values start[j] .. start[j] + nvec[j] - 1 must fit.
      {"start beside nvec", multi_discrete({2}, {3, 4}, DType::Int32, {1, -2}), "", ""},
      {"int8 edges with starts", multi_discrete({2}, {1, 256}, DType::Int8, {127, -128}), "", ""},
      {"start of another length", multi_discrete({2}, {3, 4}, DType::Int32, {1}), "$",
       "[MultiDiscrete] start length mismatch: expected len(start) == len(nvec)"},
      {"start length before nvec entries", multi_discrete({2}, {0, 4}, DType::Int32, {1, 2, 3}), "$",
       "[MultiDiscrete] start length mismatch: expected len(start) == len(nvec)"},
      {"start below the dtype", multi_discrete({2}, {3, 4}, DType::Uint8, {0, -1}), "$",
       "[MultiDiscrete] start[1] = -1 does not fit dtype uint8"},
      {"last value above the dtype", multi_discrete({2}, {3, 200}, DType::Uint8, {0, 100}), "$",
       "[MultiDiscrete] start[1] + nvec[1] - 1 = 299 does not fit dtype uint8"},
      {"start + nvec - 1 past i64", multi_discrete({1}, {3}, DType::Int64, {INT64_MAX - 1}), "$",
       "[MultiDiscrete] start[0] + (nvec[0]-1) overflowed i64"},
      {"a zero start keeps the nvec text", multi_discrete({2}, {3, 257}, DType::Uint8, {5, 0}), "$",
       "[MultiDiscrete] nvec[1] - 1 = 256 does not fit dtype uint8"},
  });
}

// Each length is checked alone before the two are compared: min 1 with max 0 breaks two rules and
// reports the one on max_length. A min_length of 0 is allowed, a max_length of 0 is not.
TEST(ValidateSpec, Text) {
  run_rows({
      {"valid", text(1, 1), "", ""},
      {"shape", with(text(1, 2), &SpaceSpec::shape, std::vector<std::int64_t>{1}), "$",
       "[Text] shape must be empty"},
      {"dtype", with(text(1, 2), &SpaceSpec::dtype, DType::Int8), "$", "[Text] dtype must be uint8"},
      {"min 0: the empty text allowed", text(0, 5), "", ""},
      {"min below 0", text(-1, 5), "$", "[Text] min_length must be >= 0"},
      {"max 0", text(1, 0), "$", "[Text] max_length must be > 0"},
      {"min > max", text(5, 1), "$", "[Text] min_length must be <= max_length"},
  });
}

// Keys and members are checked together in one pass: key i for being empty or repeated, then space
// i, then key i + 1. So a bad member at 0 is reported before a duplicate key at 3, and a duplicate
// at 1 before a bad member at 2. Key faults carry the Dict's own path; member faults add "." and
// the key, with no escaping.
TEST(ValidateSpec, Dict) {
  const SpaceSpec ok = discrete(2);
  const SpaceSpec bad = discrete(0);
  run_rows({
      {"empty", dict({}, {}), "", ""},
      {"shape", with(dict({}, {}), &SpaceSpec::shape, std::vector<std::int64_t>{1}), "$",
       "[Dict] shape must be empty"},
      {"dtype", with(dict({}, {}), &SpaceSpec::dtype, DType::Uint8), "$",
       "[Dict] dtype must be 'UNSPECIFIED'"},
      {"length mismatch", dict({"a", "b"}, {ok}), "$", "[Dict] keys/spaces length mismatch"},
      {"empty key", dict({"a", ""}, {ok, ok}), "$", "[Dict] keys must be non-empty"},
      {"duplicate", dict({"a", "a"}, {ok, ok}), "$", "[Dict] keys must be unique; duplicate: a"},
      {"member failure", dict({"a", "obs"}, {ok, bad}), "$.obs", "[Discrete] n must be > 0"},
      {"member 0 before duplicate at 3", dict({"x", "y", "z", "x"}, {bad, ok, ok, ok}), "$.x",
       "[Discrete] n must be > 0"},
      {"duplicate before later member", dict({"x", "x", "z"}, {ok, ok, bad}), "$",
       "[Dict] keys must be unique; duplicate: x"},
      {"key kept verbatim", dict({"a.b [0]"}, {bad}), "$.a.b [0]", "[Discrete] n must be > 0"},
  });
}

// Each level adds its own piece to the path: a Dict adds ".key", a Tuple "[index]", so the last
// row builds "$", "$.pos", "$.pos[2]", "$.pos[2].k".
TEST(ValidateSpec, TupleAndNesting) {
  const SpaceSpec ok = discrete(2);
  // Its message differs from that of a spec with no kind, so the "member 1" row shows that member
  // 2 was not reached.
  const SpaceSpec bad = text(5, 1);
  run_rows({
      {"empty", tuple({}), "", ""},
      {"shape", with(tuple({}), &SpaceSpec::shape, std::vector<std::int64_t>{2}), "$",
       "[Tuple] shape must be empty"},
      {"dtype", with(tuple({}), &SpaceSpec::dtype, DType::Float32), "$",
       "[Tuple] dtype must be 'UNSPECIFIED'"},
      {"member 1", tuple({ok, bad, SpaceSpec{}}), "$[1]", "[Text] min_length must be <= max_length"},
      {"tuple in dict", dict({"obs"}, {tuple({ok, bad})}), "$.obs[1]",
       "[Text] min_length must be <= max_length"},
      {"dict in tuple in dict", dict({"pos"}, {tuple({ok, ok, dict({"k"}, {SpaceSpec{}})})}),
       "$.pos[2].k", "spec must be set"},
  });
}

// `levels` levels of Tuples (Dicts where `dicts`) around `innermost`.
SpaceSpec nested(std::size_t levels, SpaceSpec innermost, bool dicts = false) {
  // The result is `levels` deeper than `innermost`, which counts too: 99 around a leaf is 100
  // levels deep, and 0 returns `innermost` unchanged.
  SpaceSpec spec = std::move(innermost);
  for (std::size_t i = 0; i < levels; ++i) {
    // The new container is complete before it is assigned, so the moved-from `spec` is never read.
    spec = dicts ? dict({"k"}, {std::move(spec)}) : tuple({std::move(spec)});
  }
  return spec;
}

// Pins the limit from both sides: 99 Tuples around a leaf make 100 levels and pass, 100 make 101
// and fail. An empty Tuple counts as a leaf would. In the last row the first member is shallow, so
// the depth test has to look at later members too.
TEST(ValidateSpec, NestingLimit) {
  const SpaceSpec leaf = discrete(2);
  const std::string tuple_limit = "[Tuple] spaces nest deeper than the limit of 100 levels";
  run_rows({
      {"100 levels", nested(99, leaf), "", ""},
      {"101 levels", nested(100, leaf), "$", tuple_limit},
      // Refused at the root, before the first member's own checks.
      {"101 levels around a bad member", nested(100, text(5, 1)), "$", tuple_limit},
      {"Dicts", nested(100, leaf, true), "$", "[Dict] spaces nest deeper than the limit of 100 levels"},
      {"an empty Tuple is one level", nested(99, tuple({})), "", ""},
      {"the deepest member counts", tuple({leaf, nested(100, leaf)}), "$", tuple_limit},
  });
  // Far deeper than the limit: refused after looking 101 levels down.
  EXPECT_EQ(fmt_validation_error(validate_spec(nested(1000, leaf)).error()), "$: " + tuple_limit);
  // The comparison is strict: two Tuples around a leaf are 3 levels, which is deeper than 2 but
  // not deeper than 3. A lone leaf is 1 level and so deeper than 0.
  EXPECT_FALSE(spec_nests_deeper_than(nested(2, leaf), 3));
  EXPECT_TRUE(spec_nests_deeper_than(nested(2, leaf), 2));
  EXPECT_TRUE(spec_nests_deeper_than(leaf, 0));
}

// The given path is a prefix that member paths extend, "$.act" becoming "$.act[0]".
TEST(ValidateSpecAt, UsesGivenPath) {
  // The tuple is a temporary, gone after this statement, so the error must not refer back into the
  // spec it describes.
  auto r = validate_spec_at(tuple({discrete(0)}), "$.act");
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt_validation_error(r.error()), "$.act[0]: [Discrete] n must be > 0");
}

}  // namespace spec_validation_test
}  // namespace tavrel::spaces
