// Element codecs: decoding, the encoding conversion table and range checks.
#include "spaces/scalar_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "spaces/float16.h"
#include "spaces/scalar_error.h"

namespace tavrel::spaces {
namespace scalar_codec_test {

// Builds a byte buffer from int literals, so a table row can write 0xFF without a cast. Each value
// keeps only its low 8 bits, so entries should stay within 0..255.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

// Starts from an empty buffer, so the result is exactly what push_scalar appended for one scalar.
// push_scalar has no error return; a dtype that is not concrete would show here as an empty
// result.
Bytes encode(const Scalar& s, DType dtype) {
  Bytes out;
  push_scalar(out, s, dtype);
  return out;
}

TEST(TypedElements, ErrorsAndEmptyInput) {
  // Three bytes hold one whole Int16 and one byte left over (3 % 2 = 1), so the call must fail
  // rather than drop the tail. The message carries both numbers and the variant name.
  auto odd = typed_elements(bytes({1, 2, 3}), DType::Int16);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "byte length 3 is not a multiple of element size 2 for Int16");

  auto unspecified = typed_elements(bytes({1}), DType::Unspecified);
  ASSERT_FALSE(unspecified);
  EXPECT_EQ(unspecified.error().message(), "cannot encode or decode scalars with unspecified dtype");
  // Zero is a multiple of every element size, so an empty buffer passes the length rule. These two
  // failures therefore come from the dtype alone: it is refused even when there is nothing to
  // decode.
  EXPECT_FALSE(typed_elements({}, DType::Unspecified));
  EXPECT_FALSE(typed_elements({}, DType::Invalid));

  // Walks the dtype codes 1 to 12 by casting, so the loop depends on the numeric values of the
  // enum. Renumbering DType or adding a code beyond 12 means changing these limits.
  for (int code = 1; code <= 12; ++code) {
    auto empty = typed_elements({}, static_cast<DType>(code));
    // An ASSERT rather than an EXPECT, because the next line dereferences the result, which is
    // undefined when it holds an error. The streamed code tells which dtype failed.
    ASSERT_TRUE(empty) << code;
    EXPECT_TRUE(empty->empty());
  }
}

TEST(TypedElements, DecodesEachKind) {
  struct Case { DType dtype; Bytes in; std::vector<Scalar> want; };
  // Multi-byte rows list the low byte first: 34 12 is 0x1234, and 00 00 C0 3F is 0x3FC00000, which
  // is 1.5. Signed rows use the top bit, so Int8 0x80 is -128 while Uint8 0xFF stays 255. The
  // second Float16 value, 0x0001, is the smallest subnormal, 2^-24, and must come out exactly.
  const Case cases[] = {
      {DType::Bool, bytes({0, 1, 2}),
       {Scalar::from_bool(false), Scalar::from_bool(true), Scalar::from_bool(true)}},
      {DType::Uint8, bytes({0xFF}), {Scalar::from_int(255)}},
      {DType::Int8, bytes({0xFF, 0x80}), {Scalar::from_int(-1), Scalar::from_int(-128)}},
      {DType::Uint16, bytes({0x34, 0x12}), {Scalar::from_int(0x1234)}},
      {DType::Int16, bytes({0xFE, 0xFF}), {Scalar::from_int(-2)}},
      {DType::Uint32, bytes({0xFF, 0xFF, 0xFF, 0xFF}), {Scalar::from_int(4294967295)}},
      {DType::Int32, bytes({0, 0, 0, 0x80}), {Scalar::from_int(-2147483648LL)}},
      {DType::Uint64, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       {Scalar::from_uint(~std::uint64_t{0})}},
      {DType::Int64, bytes({0, 0, 0, 0, 0, 0, 0, 0x80}),
       {Scalar::from_int(std::numeric_limits<std::int64_t>::min())}},
      {DType::Float16, bytes({0x00, 0x3C, 0x01, 0x00}),
       {Scalar::from_float(1.0), Scalar::from_float(std::ldexp(1.0, -24))}},
      {DType::Float32, bytes({0x00, 0x00, 0xC0, 0x3F}), {Scalar::from_float(1.5)}},
      {DType::Float64, bytes({0, 0, 0, 0, 0, 0, 0xF0, 0xBF}), {Scalar::from_float(-1.0)}},
  };
  for (const auto& c : cases) {
    auto got = typed_elements(c.in, c.dtype);
    // Stops the test at the first dtype that fails to decode, since the comparison below
    // dereferences the result.
    ASSERT_TRUE(got) << dtype_text_name(c.dtype);
    EXPECT_EQ(*got, c.want) << dtype_text_name(c.dtype);
  }
}

// Decoding folds every non-zero byte into true, so a Bool buffer does not survive a round trip
// byte for byte: 2 becomes true, and true is written as 1.
TEST(TypedElements, BoolByteTwoReencodesAsOne) {
  auto decoded = typed_elements(bytes({2}), DType::Bool);
  ASSERT_TRUE(decoded);
  auto again = scalars_to_bytes(*decoded, DType::Bool);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, bytes({1}));
}

TEST(PushScalar, ConversionTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case { Scalar in; DType dtype; Bytes want; const char* why; };
  // Float rows show the order of steps: truncate, saturate to the signed 64-bit range, keep the
  // low bits. So 70000 into Uint16 gives 70000 - 65536 = 4464 = 0x1170, stored as 70 11, and 1e19
  // into Uint64 stops at 2^63-1 although it would fit below 2^64. For Float16, 65504 is the
  // largest finite value (0x7BFF); 65520 lies halfway to 65536 and the tie goes to the even side,
  // infinity (0x7C00).
  const Case cases[] = {
      {Scalar::from_float(-3.7), DType::Uint8, bytes({0x00}), "saturates at 0"},
      {Scalar::from_float(-3.7), DType::Int8, bytes({0xFD}), "truncates to -3"},
      {Scalar::from_float(-3.7), DType::Uint16, bytes({0xFD, 0xFF}), "-3 through i64, low bits"},
      {Scalar::from_float(300.0), DType::Uint8, bytes({0xFF}), "Uint8 alone saturates"},
      {Scalar::from_float(70000.0), DType::Uint16, bytes({0x70, 0x11}), "wraps: 4464"},
      {Scalar::from_float(nan), DType::Uint8, bytes({0}), ""},
      {Scalar::from_float(nan), DType::Int32, bytes({0, 0, 0, 0}), ""},
      {Scalar::from_float(1e300), DType::Int64,
       bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), "saturates to i64 max"},
      {Scalar::from_float(-1e300), DType::Uint64, bytes({0, 0, 0, 0, 0, 0, 0, 0x80}),
       "saturates to i64 min, then bits"},
      {Scalar::from_float(1e19), DType::Uint64,
       bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), "i64 saturation, not u64"},
      {Scalar::from_int(-1), DType::Uint8, bytes({0xFF}), "integers keep low bits"},
      {Scalar::from_int(0x12345), DType::Uint16, bytes({0x45, 0x23}), ""},
      {Scalar::from_int(2), DType::Bool, bytes({1}), ""},
      {Scalar::from_float(nan), DType::Bool, bytes({1}), "NaN is not zero"},
      {Scalar::from_float(-0.0), DType::Bool, bytes({0}), ""},
      {Scalar::from_float(0.5), DType::Bool, bytes({1}), ""},
      {Scalar::from_bool(true), DType::Int16, bytes({1, 0}), ""},
      {Scalar::from_bool(true), DType::Float16, bytes({0x00, 0x3C}), ""},
      {Scalar::from_int(65504), DType::Float16, bytes({0xFF, 0x7B}), ""},
      {Scalar::from_int(1), DType::Float32, bytes({0x00, 0x00, 0x80, 0x3F}), ""},
      {Scalar::from_float(1e300), DType::Float32, bytes({0x00, 0x00, 0x80, 0x7F}), "inf"},
      {Scalar::from_int(-2), DType::Float64, bytes({0, 0, 0, 0, 0, 0, 0, 0xC0}), ""},
      {Scalar::from_float(65520.0), DType::Float16, bytes({0x00, 0x7C}), "ties to even: inf"},
      {Scalar::from_float(1e300), DType::Float16, bytes({0x00, 0x7C}), ""},
  };
  for (const auto& c : cases) {
    // The target dtype and the row's note are printed on failure; the loop goes on, so one run
    // reports every broken conversion.
    EXPECT_EQ(encode(c.in, c.dtype), c.want) << dtype_text_name(c.dtype) << " " << c.why;
  }
}

TEST(PushScalar, NanAsFloat16IsQuietNan) {
  // Checks properties of the NaN instead of fixed bytes, which leaves its sign and remaining
  // payload bits open.
  const Bytes out = encode(Scalar::from_float(std::nan("")), DType::Float16);
  ASSERT_EQ(out.size(), 2u);
  // Puts the 16-bit pattern together from the low byte first. The arithmetic runs in int, so
  // shifting the high byte by 8 loses nothing before the narrowing cast.
  const auto h = static_cast<std::uint16_t>(std::to_integer<int>(out[0]) |
                                            (std::to_integer<int>(out[1]) << 8));
  EXPECT_TRUE(std::isnan(float16_to_double(h)));
  // Bit 0x0200 is the top bit of the 10-bit binary16 fraction and marks a quiet NaN. The isnan
  // check alone would also accept a signaling pattern.
  EXPECT_NE(h & 0x0200, 0);
}

TEST(ScalarsToBytes, SizesExactlyAndRefusesUnspecified) {
  const std::vector<Scalar> three{Scalar::from_int(1), Scalar::from_int(2), Scalar::from_int(3)};
  auto out = scalars_to_bytes(three, DType::Int32);
  ASSERT_TRUE(out);
  // Three Int32 values give 3 x 4 = 12 bytes, packed in input order with no padding or length
  // prefix.
  EXPECT_EQ(*out, bytes({1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}));

  auto bad = scalars_to_bytes(three, DType::Unspecified);
  ASSERT_FALSE(bad);
  // Compares the kind only; the exact text for this case is pinned in the TypedElements and
  // RangeChecks tests.
  EXPECT_EQ(bad.error().kind, ScalarErrorKind::UnspecifiedDtype);

  // Neither value fits Uint8. -1 has all bits set and leaves FF; 256 is 0x100 and leaves 00.
  // Callers that need a refusal must run check_int_range first.
  const std::int64_t ints[] = {-1, 256};
  auto packed = ints_to_bytes(ints, DType::Uint8);  // no range check: low bits
  ASSERT_TRUE(packed);
  EXPECT_EQ(*packed, bytes({0xFF, 0x00}));
  EXPECT_FALSE(ints_to_bytes(ints, DType::Unspecified));
}

// Both tables hold the expected message, with an empty string meaning that the check succeeds.
TEST(RangeChecks, Table) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct IntCase { std::int64_t v; DType dtype; std::string error; };
  // Most integer types are probed at a limit or one step past it, such as 255 and 256 for Uint8 or
  // -128 and -129 for Int8. Uint64 has only a lower limit here, since its maximum does not fit in
  // int64_t, and the float types accept even kMin. The last row shows that Unspecified is refused
  // even for 0.
  const IntCase int_cases[] = {
      {-1, DType::Uint64, "value -1 is out of range for Uint64"},
      {kMax, DType::Uint64, ""},
      {kMin, DType::Int64, ""},
      {kMax, DType::Int64, ""},
      {5, DType::Float16, ""},
      {kMin, DType::Float32, ""},
      {2, DType::Bool, "value 2 is out of range for Bool"},
      {-1, DType::Bool, "value -1 is out of range for Bool"},
      {255, DType::Uint8, ""},
      {256, DType::Uint8, "value 256 is out of range for Uint8"},
      {-128, DType::Int8, ""},
      {-129, DType::Int8, "value -129 is out of range for Int8"},
      {65535, DType::Uint16, ""},
      {-32769, DType::Int16, "value -32769 is out of range for Int16"},
      {4294967296, DType::Uint32, "value 4294967296 is out of range for Uint32"},
      {-2147483648LL, DType::Int32, ""},
      {2147483648LL, DType::Int32, "value 2147483648 is out of range for Int32"},
      {0, DType::Unspecified, "cannot encode or decode scalars with unspecified dtype"},
  };
  for (const auto& c : int_cases) {
    auto r = check_int_range(c.v, c.dtype);
    // Turns success into an empty string, so one comparison covers both outcomes and a wrong
    // refusal prints its message.
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error) << c.v;
  }

  struct UintCase { std::uint64_t v; DType dtype; std::string error; };
  // Only the upper limit matters, since the input cannot be negative. For Int64 the edge is 2^63:
  // 2^63-1 passes and 2^63 fails. The rejected value must be printed unsigned, so 2^64-1 reads
  // 18446744073709551615 and not -1.
  const UintCase uint_cases[] = {
      {~std::uint64_t{0}, DType::Int64, "value 18446744073709551615 is out of range for Int64"},
      {std::uint64_t{1} << 63, DType::Int64, "value 9223372036854775808 is out of range for Int64"},
      {(std::uint64_t{1} << 63) - 1, DType::Int64, ""},
      {~std::uint64_t{0}, DType::Uint64, ""},
      {~std::uint64_t{0}, DType::Float64, ""},
      {1, DType::Bool, ""},
      {2, DType::Bool, "value 2 is out of range for Bool"},
      {127, DType::Int8, ""},
      {128, DType::Int8, "value 128 is out of range for Int8"},
      {4294967295, DType::Uint32, ""},
      {0, DType::Unspecified, "cannot encode or decode scalars with unspecified dtype"},
  };
  for (const auto& c : uint_cases) {
    auto r = check_uint_range(c.v, c.dtype);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error) << c.v;
  }
}

}  // namespace scalar_codec_test
}  // namespace tavrel::spaces
