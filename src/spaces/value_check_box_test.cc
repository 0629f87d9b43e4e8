// The fast Box check against the plain exact one: a randomised differential
// run over every dtype and bounds form, and the bound values where a float
// meets the edge of an integer type.
#include "spaces/value_check_box.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "spaces/value_test_support.h"

namespace tavrel::spaces {
namespace value_check_box_test {

using namespace tavrel::spaces::testing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double k2p63 = 9223372036854775808.0;
constexpr double k2p64 = 18446744073709551616.0;

ValueCheck fast(const SpaceSpec& spec, const ValueTree& value) {
  return check_box_value(spec, std::get<BoxKind>(spec.kind), value, "$");
}
ValueCheck reference(const SpaceSpec& spec, const ValueTree& value) {
  return check_box_value_reference(spec, std::get<BoxKind>(spec.kind), value, "$");
}
ValueCheck soft(std::string message) { return ValueCheck::soft(ValidationError{"$", std::move(message)}); }
ValueCheck hard(std::string message) { return ValueCheck::hard(ValidationError{"$", std::move(message)}); }

constexpr DType kDtypes[] = {DType::Bool,  DType::Uint8,   DType::Uint16,  DType::Uint32,
                             DType::Uint64, DType::Int8,   DType::Int16,   DType::Int32,
                             DType::Int64, DType::Float16, DType::Float32, DType::Float64};

// Float bounds at and around the edges of every type, fractions that make
// floor and ceil differ, huge and non-finite values.
const std::vector<double> kEdgeDoubles = {
    kNaN, -kNaN, kInf, -kInf, 0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 1.5, 2.5,
    std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(), 1e-310,
    127.0, 127.5, 128.0, -128.0, -128.5, -129.0, 255.0, 255.5, 256.0, 32767.5, -32768.5, 65504.0,
    65519.0, 65520.0, 65535.0, 65535.5, 65536.0, 2147483647.0, 2147483647.5, 2147483648.0,
    -2147483648.0, -2147483648.5, 4294967295.5, 4294967296.0, 9007199254740993.0,
    k2p63, k2p63 - 1024.0, -k2p63, -k2p63 - 2048.0, k2p64, k2p64 - 2048.0, 1e19, 1e300, -1e300};

// Integer bit patterns at the edges of every width; written as a narrower
// type they keep their low bits, which reaches that type's own extremes.
const std::vector<std::uint64_t> kEdgeBits = {
    0, 1, 2, ~std::uint64_t{0}, 127, 128, 0xFF, 0x100, 0xFFFFFFFFFFFFFF80, 0x7FFF, 0x8000, 0xFFFF,
    0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100000000, (std::uint64_t{1} << 53) + 1,
    (std::uint64_t{1} << 63) - 1, std::uint64_t{1} << 63};

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  double edge_double() {
    if (chance(0.2)) return std::uniform_real_distribution<double>(-300.0, 300.0)(rng_);
    return kEdgeDoubles[below(kEdgeDoubles.size())];
  }
  // A low bound at or under 0 and a high at or over 1 usually, so that the
  // usual elements 0 and 1 pass and violations are found anywhere.
  double low_double() { return chance(0.7) ? -std::abs(edge_double()) : edge_double(); }
  double high_double() { return chance(0.7) ? 1.0 + std::abs(edge_double()) : edge_double(); }

  Scalar edge_scalar(DType dtype) {
    if (is_float_dtype(dtype)) return Scalar::from_float(edge_double());
    if (chance(0.2)) return Scalar::from_uint(rng_());
    return Scalar::from_uint(kEdgeBits[below(kEdgeBits.size())]);
  }

  // Element bytes: mostly 0 or 1; the rest edge values or raw random bytes
  // (NaN payloads, subnormals, Bool bytes other than 0 and 1).
  Bytes elements(DType dtype, std::size_t count, double odd_share) {
    Bytes out;
    const std::size_t size = element_size(dtype);
    for (std::size_t i = 0; i < count; ++i) {
      if (!chance(odd_share)) {
        push_scalar(out, Scalar::from_int(static_cast<std::int64_t>(below(2))), dtype);
      } else if (chance(0.3)) {
        for (std::size_t b = 0; b < size; ++b) out.push_back(static_cast<std::byte>(below(256)));
      } else {
        push_scalar(out, edge_scalar(dtype), dtype);
      }
    }
    return out;
  }

  Bytes typed_side(DType dtype, std::size_t count, bool low) {
    Bytes out;
    for (std::size_t i = 0; i < count; ++i) {
      if (chance(0.6)) {
        push_scalar(out, Scalar::from_float(low ? low_double() : high_double()), dtype);
      } else {
        Bytes one = elements(dtype, 1, 1.0);
        out.insert(out.end(), one.begin(), one.end());
      }
    }
    return out;
  }

  BoxBounds bounds(DType dtype, std::size_t count) {
    // Now and then a form of the wrong length, which must fail the same way.
    const std::size_t off = chance(0.03) ? 1 : 0;
    switch (below(6)) {
      case 0: return std::monostate{};
      case 1: return UnboundedBounds{};
      case 2: return UniformBounds{low_double(), high_double()};
      case 3: {
        ElementwiseBounds e;
        for (std::size_t i = 0; i < count + off; ++i) e.low.push_back(low_double());
        for (std::size_t i = 0; i < count; ++i) e.high.push_back(high_double());
        return e;
      }
      case 4: {
        TypedUniformBounds t{typed_side(dtype, 1, true), typed_side(dtype, 1, false)};
        if (off != 0) t.high.push_back(std::byte{0});
        return t;
      }
      default:
        return TypedElementwiseBounds{typed_side(dtype, count, true),
                                      typed_side(dtype, count + off, false)};
    }
  }

  Dims shape() {
    Dims dims(below(4));
    for (auto& d : dims) d = static_cast<std::int64_t>(below(6));
    // Some long ones, so that whole blocks of elements are scanned at once.
    if (!dims.empty() && chance(0.3)) dims.back() = static_cast<std::int64_t>(60 + below(200));
    return dims;
  }

  // The value: C-order, or a view that skips every other row of a larger
  // tensor, or a transposed view of the last two axes.
  Tensor value(const Dims& shape, DType dtype, double odd_share) {
    std::size_t count = 1;
    for (auto d : shape) count *= static_cast<std::size_t>(d);
    const std::uint64_t form = shape.empty() ? 0 : below(3);
    if (form == 0) return tensor_from_bytes(elements(dtype, count, odd_share), shape, dtype).value();
    Dims base = shape;
    if (form == 1) base[0] *= 2;
    if (form == 2 && shape.size() >= 2) std::swap(base[base.size() - 1], base[base.size() - 2]);
    std::size_t base_count = 1;
    for (auto d : base) base_count *= static_cast<std::size_t>(d);
    const Tensor whole = tensor_from_bytes(elements(dtype, base_count, odd_share), base, dtype).value();
    Dims strides = contiguous_strides(base).value();
    if (form == 1) strides[0] *= 2;
    if (form == 2 && shape.size() >= 2) std::swap(strides[strides.size() - 1], strides[strides.size() - 2]);
    return tensor_new(whole.storage(), dtype, shape, strides, 0).value();
  }

 private:
  std::mt19937_64 rng_;
};

TEST(BoxValueCheckFast, AgreesWithTheExactCheckOnRandomSpecsAndValues) {
  Generator gen(0x5EEDBA5Eu);
  constexpr double kOddShares[] = {0.0, 0.005, 0.05, 0.5};
  for (int trial = 0; trial < 20000; ++trial) {
    const DType dtype = kDtypes[gen.below(std::size(kDtypes))];
    const Dims shape = gen.shape();
    const Tensor tensor = gen.value(shape, dtype, kOddShares[gen.below(std::size(kOddShares))]);
    const SpaceSpec spec = box_record(shape, dtype, gen.bounds(dtype, numel(tensor)));
    const ValueTree value = ValueTree::tensor(tensor);
    const ValueCheck want = reference(spec, value);
    ASSERT_EQ(fast(spec, value), want) << "trial " << trial << ", dtype " << dtype_variant_name(dtype)
                                       << ", bounds form " << std::get<BoxKind>(spec.kind).bounds.index();
  }
}

// A float bound one step either side of an integer type's edge: the exact
// rule compares with floor or ceil, never with the element rounded to double.
TEST(BoxValueCheckFast, FloatBoundsAtIntegerTypeEdges) {
  struct Row {
    const char* why;
    DType dtype;
    Scalar element;
    double low;
    double high;
    ValueCheck want;
  };
  const ValueCheck valid = ValueCheck::valid();
  const ValueCheck below = soft("Box value at element 1 out of bounds: below low bound");
  const ValueCheck above = soft("Box value at element 1 out of bounds: above high bound");
  const std::vector<Row> rows = {
      {"Int64 max is below 2^63", DType::Int64, Scalar::from_int(INT64_MAX), 0.0, k2p63, valid},
      {"Int64 max is above 2^63 - 1024", DType::Int64, Scalar::from_int(INT64_MAX), 0.0,
       k2p63 - 1024.0, above},
      {"a low of 2^63 is above every Int64", DType::Int64, Scalar::from_int(INT64_MAX), k2p63, kInf,
       below},
      {"Int64 min equals -2^63", DType::Int64, Scalar::from_int(INT64_MIN), -k2p63, 0.0, valid},
      {"a high under -2^63 is below every Int64", DType::Int64, Scalar::from_int(INT64_MIN), -kInf,
       -k2p63 - 2048.0, above},
      {"Uint64 max is below 2^64", DType::Uint64, Scalar::from_uint(UINT64_MAX), 0.0, k2p64, valid},
      {"a low of 2^64 is above every Uint64", DType::Uint64, Scalar::from_uint(0), k2p64, kInf, below},
      {"a negative high is below every Uint64", DType::Uint64, Scalar::from_uint(0), -kInf, -0.5,
       above},
      {"Uint8 255 is inside [255, 255.5]", DType::Uint8, Scalar::from_int(255), 255.0, 255.5, valid},
      {"a low of 255.5 is above every Uint8", DType::Uint8, Scalar::from_int(255), 255.5, kInf, below},
      {"Int8 -128 is above -128.5", DType::Int8, Scalar::from_int(-128), -128.5, -127.5, valid},
      {"Bool true is above a high of 0.5", DType::Bool, Scalar::from_bool(true), 0.0, 0.5, above},
      {"a NaN low bounds nothing", DType::Int32, Scalar::from_int(-5), kNaN, 0.0, valid},
  };
  for (const Row& r : rows) {
    // Element 0 has NaN bounds (none) elementwise, so the row's element is
    // judged as element 1; the uniform form is only held to the exact check.
    const ValueTree value = ValueTree::tensor(tensor_of({r.element, r.element}, {2}, r.dtype));
    const SpaceSpec uniform = box_record({2}, r.dtype, UniformBounds{r.low, r.high});
    const SpaceSpec elementwise =
        box_record({2}, r.dtype, ElementwiseBounds{{kNaN, r.low}, {kNaN, r.high}});
    EXPECT_EQ(fast(elementwise, value), r.want) << r.why;
    EXPECT_EQ(fast(uniform, value), reference(uniform, value)) << r.why;
  }
}

// Across block edges: the first violation is kept, and a NaN further on is
// still found.
TEST(BoxValueCheckFast, FirstViolationAndLaterNaNAcrossBlocks) {
  std::vector<double> values(300, 0.5);
  values[70] = 2.0;
  values[71] = -1.0;
  const SpaceSpec spec = box_record({300}, DType::Float32, UniformBounds{0.0, 1.0});
  EXPECT_EQ(fast(spec, ValueTree::tensor(f32_tensor(values))),
            soft("Box value at element 70 out of bounds: above high bound"));
  values[299] = kNaN;
  EXPECT_EQ(fast(spec, ValueTree::tensor(f32_tensor(values))), hard("Box value at element 299 is NaN"));
  values[3] = kNaN;
  EXPECT_EQ(fast(spec, ValueTree::tensor(f32_tensor(values))), hard("Box value at element 3 is NaN"));
}

}  // namespace value_check_box_test
}  // namespace tavrel::spaces
