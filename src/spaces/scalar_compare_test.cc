// Exact scalar ordering, including mixed integer/float comparisons.
#include "spaces/scalar_compare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>

namespace tavrel::spaces {
namespace scalar_compare_test {

using std::partial_ordering;

// Gives each ordering a readable word for failure messages. After the three tests only unordered
// is left, so it is the fallthrough; equivalent prints as "equal".
const char* name(partial_ordering o) {
  if (o == partial_ordering::less) return "less";
  if (o == partial_ordering::greater) return "greater";
  if (o == partial_ordering::equivalent) return "equal";
  return "unordered";
}

TEST(CompareScalars, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The same 64 bits serve two readings: 2^64-1 when the dtype is Uint64 and -1 otherwise. The
  // first two rows differ only in dtype and must give opposite results.
  const Scalar all_ones = Scalar::from_uint(~std::uint64_t{0});
  const Scalar i64_max = Scalar::from_int(std::numeric_limits<std::int64_t>::max());
  const Scalar i64_min = Scalar::from_int(std::numeric_limits<std::int64_t>::min());
  struct Case { Scalar a; Scalar b; DType dtype; partial_ordering want; const char* why; };
  // Mixed rows follow the floor of the float. Against -2.5 the floor is -3: the integer -3 ties
  // with it and the fraction puts the float above, so less, while -2 is already above -3, so
  // greater. For Uint64, 0 against -0.5 has floor -1 and must be settled before the cast, because
  // converting a negative double to an unsigned integer is undefined. The limits 2^63 and 2^64 are
  // exact doubles, so they sit just outside the integer ranges.
  const Case cases[] = {
      {all_ones, Scalar::from_int(1), DType::Uint64, partial_ordering::greater, "2^64-1"},
      {all_ones, Scalar::from_int(1), DType::Int64, partial_ordering::less, "-1"},
      {Scalar::from_int(2), Scalar::from_float(2.5), DType::Int64, partial_ordering::less, ""},
      {Scalar::from_float(2.5), Scalar::from_int(2), DType::Int64, partial_ordering::greater,
       "swapped"},
      {Scalar::from_float(2.0), Scalar::from_int(2), DType::Int64, partial_ordering::equivalent, ""},
      {Scalar::from_int(0), Scalar::from_float(nan), DType::Int64, partial_ordering::unordered, ""},
      {Scalar::from_float(nan), Scalar::from_int(0), DType::Uint8, partial_ordering::unordered, ""},
      {all_ones, Scalar::from_float(1.0e19), DType::Uint64, partial_ordering::greater, ""},
      {Scalar::from_int(-3), Scalar::from_float(-2.5), DType::Int64, partial_ordering::less,
       "floor(-2.5) = -3 with a fraction"},
      {Scalar::from_int(-2), Scalar::from_float(-2.5), DType::Int64, partial_ordering::greater, ""},
      // 2^63-1 as a double rounds to 2^63: an exact comparison must still see less.
      {i64_max, Scalar::from_float(9223372036854775808.0), DType::Int64, partial_ordering::less,
       "no rounding of the integer"},
      {i64_min, Scalar::from_float(-9223372036854775808.0), DType::Int64,
       partial_ordering::equivalent, ""},
      {i64_min, Scalar::from_float(-1e300), DType::Int64, partial_ordering::greater, ""},
      {i64_max, Scalar::from_float(inf), DType::Int64, partial_ordering::less, ""},
      {all_ones, Scalar::from_float(18446744073709551616.0), DType::Uint64, partial_ordering::less,
       "2^64 is above every u64"},
      {Scalar::from_int(0), Scalar::from_float(-0.5), DType::Uint64, partial_ordering::greater, ""},
      {Scalar::from_int(0), Scalar::from_float(-inf), DType::Uint64, partial_ordering::greater, ""},
      {Scalar::from_float(1.0), Scalar::from_float(nan), DType::Float32, partial_ordering::unordered,
       ""},
      {Scalar::from_float(-0.0), Scalar::from_float(0.0), DType::Float32,
       partial_ordering::equivalent, ""},
      {Scalar::from_bool(true), Scalar::from_int(1), DType::Bool, partial_ordering::equivalent, ""},
      {Scalar::from_bool(false), Scalar::from_float(0.5), DType::Bool, partial_ordering::less, ""},
      {Scalar::from_bool(true), Scalar::from_bool(false), DType::Bool, partial_ordering::greater,
       ""},
  };
  for (const auto& c : cases) {
    const partial_ordering got = compare_scalars(c.a, c.b, c.dtype);
    // One side is a std::string, so the words are compared by content; two plain char pointers
    // would be compared by address.
    EXPECT_EQ(name(got), std::string(name(c.want))) << c.why;
  }
}

}  // namespace scalar_compare_test
}  // namespace tavrel::spaces
