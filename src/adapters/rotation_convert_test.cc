/*
 * Checks the conversions in two ways: against hand-worked rows with exact or near-exact
 * expectations, and against separately written 64-bit matrix formulas. The round-trip test turns
 * random quaternions into each encoding, on to every other and back, and compares the rotations as
 * matrices instead of comparing the encoded numbers. The remaining tests pin the error text for a
 * wrong width and the choice made at gimbal lock.
 */
#include "adapters/rotation_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace tavrel::adapters {
namespace rotation_convert_test {

using E = RotationEncoding;
constexpr float kPi = std::numbers::pi_v<float>;
// The round-trip test loops over this list for both source and target, so an encoding absent from
// it gets no coverage there.
constexpr E kAllEncodings[] = {E::QuatXyzw, E::QuatWxyz, E::AxisAngle,
                               E::Rot6d,    E::Rot6dRowmajor, E::EulerXyz};

// gtest evaluates the streamed r.error() only when the expectation fails, so it is not called on a
// success. A failed conversion yields an empty vector and the test goes on, so callers check the
// size before indexing.
std::vector<float> convert(std::vector<float> v, E from, E to) {
  auto r = convert_rotation(v, from, to);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r.value_or(std::vector<float>{});
}

// Trigonometric paths are compared within 1e-6 (the C library's sin, cos,
// acos, asin and atan2 may differ in the last bit); exact rows use 0.
struct RotationCase {
  std::vector<float> in;
  E from, to;
  std::vector<float> out;
  double tolerance;
  const char* why;
};

TEST(RotationConvert, WorkedCases) {
  const float h = 0.7071068f;
  // In the row {3, 0, 0, 0, 0, 2} the columns normalise to x and z, whose cross product is -y.
  // That is a quarter turn about x, hence (h, 0, 0, h). The pair (0, 0, h, -h) is a 270 degree
  // turn about z: the direct path to a rotation vector keeps 3pi/2, while the matrix path returns
  // the negated quaternion with positive w.
  const RotationCase cases[] = {
      {{0, 0, 0, 2}, E::QuatXyzw, E::QuatXyzw, {0, 0, 0, 2}, 0, "same encoding: not normalised"},
      {{0, 0, 0, 1}, E::QuatXyzw, E::QuatWxyz, {1, 0, 0, 0}, 0, "identity"},
      {{0, 0, 0, -1}, E::QuatXyzw, E::QuatWxyz, {1, 0, 0, 0}, 0, "-q is the same rotation"},
      {{0, 0, 0, 0}, E::QuatXyzw, E::QuatWxyz, {1, 0, 0, 0}, 0, "zero quaternion is the identity"},
      {{0, 0, h, -h}, E::QuatXyzw, E::QuatWxyz, {h, 0, 0, -h}, 1e-6, "w comes back positive"},
      {{0, 0, h, -h}, E::QuatXyzw, E::AxisAngle, {0, 0, 4.712389f}, 1e-6, "3pi/2, not -pi/2"},
      {{0, 0, 0, 5}, E::QuatWxyz, E::AxisAngle, {0, 0, kPi}, 1e-6, "w first: a half turn about z"},
      {{0, 0, 0, 0}, E::QuatXyzw, E::AxisAngle, {0, 0, 0}, 0, ""},
      {{0, 0, kPi / 2}, E::AxisAngle, E::QuatXyzw, {0, 0, h, h}, 1e-6, ""},
      {{0, 1e-9f, 0}, E::AxisAngle, E::QuatXyzw, {0, 0, 0, 1}, 0, "below 1e-8: identity"},
      {{-1, 0, 0, 0, -1, 0}, E::Rot6d, E::AxisAngle, {0, 0, kPi}, 1e-6,
       "trace -1: through the quaternion"},
      {{3, 0, 0, 0, 0, 2}, E::Rot6d, E::QuatXyzw, {h, 0, 0, h}, 1e-6, "columns normalised"},
      {{2, 0, 0, 1, 3, 0}, E::Rot6d, E::Rot6dRowmajor, {1, 0, 0, 1, 0, 0}, 0, "b made orthogonal"},
      {{0, 0, 1, 0, 0, 1}, E::Rot6d, E::Rot6dRowmajor, {0, 0, 0, 0, 1, 0}, 0,
       "parallel columns: a zero column, no error"},
      {{0, 0, 0}, E::EulerXyz, E::QuatWxyz, {1, 0, 0, 0}, 0, ""},
      {{1, 2, 3, 4, 5, 6}, E::Rot6dRowmajor, E::Rot6dRowmajor, {1, 2, 3, 4, 5, 6}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << rotation_encoding_name(c.from) << " -> "
                                      << rotation_encoding_name(c.to) << " " << c.why);
    const std::vector<float> got = convert(c.in, c.from, c.to);
    // Fatal, because the loop below indexes both vectors by the size of `got`.
    ASSERT_EQ(got.size(), c.out.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (c.tolerance == 0) {
        // Compares with ==, so a result of -0.0 still matches an expected 0.
        EXPECT_EQ(got[i], c.out[i]) << "entry " << i;
      } else {
        EXPECT_NEAR(got[i], c.out[i], c.tolerance) << "entry " << i;
      }
    }
  }
}

TEST(RotationConvert, WidthMismatchNamesTheEncoding) {
  const std::vector<float> four = {0, 0, 0, 1};
  auto r = convert_rotation(four, E::AxisAngle, E::QuatXyzw);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "expected 3-element axis_angle rotation, got shape (4,)");
  auto same = convert_rotation(four, E::Rot6d, E::Rot6d);
  ASSERT_FALSE(same.has_value()) << "the width is checked before the same-encoding shortcut";
  EXPECT_EQ(same.error(), "expected 6-element rot6d rotation, got shape (4,)");
}

// ---- An independent oracle: each encoding's matrix in 64-bit floats ----------

using Mat = std::array<std::array<double, 3>, 3>;

// There is no guard for a zero norm as in the tested code, so the input must be a non-zero
// quaternion.
Mat quat_matrix(double x, double y, double z, double w) {
  const double n = std::sqrt(x * x + y * y + z * z + w * w);
  x /= n, y /= n, z /= n, w /= n;
  return {{{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
           {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
           {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}}};
}

// Gram-Schmidt without the small term that the tested code adds to each length. The columns must
// be non-zero and not parallel, or the divisions give NaN.
Mat columns_matrix(std::array<double, 3> a, std::array<double, 3> b) {
  const double na = std::hypot(a[0], a[1], a[2]);
  for (auto& v : a) v /= na;
  const double d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  for (int i = 0; i < 3; ++i) b[i] -= d * a[i];
  const double nb = std::hypot(b[0], b[1], b[2]);
  for (auto& v : b) v /= nb;
  const std::array<double, 3> c = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                                   a[0] * b[1] - a[1] * b[0]};
  return {{{a[0], b[0], c[0]}, {a[1], b[1], c[1]}, {a[2], b[2], c[2]}}};
}

Mat oracle_matrix(const std::vector<float>& f, E e) {
  std::vector<double> v(f.begin(), f.end());
  switch (e) {
    case E::QuatXyzw: return quat_matrix(v[0], v[1], v[2], v[3]);
    case E::QuatWxyz: return quat_matrix(v[1], v[2], v[3], v[0]);
    case E::AxisAngle: {
      const double t = std::hypot(v[0], v[1], v[2]);
      // Builds a half-angle quaternion instead of using Rodrigues' formula, so that a slip in the
      // tested formula is not repeated here. t must not be zero; the samples below start at an
      // angle of 0.05.
      const double s = std::sin(t / 2) / t;
      return quat_matrix(v[0] * s, v[1] * s, v[2] * s, std::cos(t / 2));
    }
    case E::Rot6d: return columns_matrix({v[0], v[1], v[2]}, {v[3], v[4], v[5]});
    case E::Rot6dRowmajor: return columns_matrix({v[0], v[2], v[4]}, {v[1], v[3], v[5]});
    case E::EulerXyz: {
      const double sx = std::sin(v[0]), cx = std::cos(v[0]), sy = std::sin(v[1]),
                   cy = std::cos(v[1]), sz = std::sin(v[2]), cz = std::cos(v[2]);
      const Mat rx = {{{1, 0, 0}, {0, cx, -sx}, {0, sx, cx}}};
      const Mat ry = {{{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}}};
      const Mat rz = {{{cz, -sz, 0}, {sz, cz, 0}, {0, 0, 1}}};
      auto mul = [](const Mat& a, const Mat& b) {
        Mat m{};
        for (int i = 0; i < 3; ++i)
          for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) m[i][j] += a[i][k] * b[k][j];
        return m;
      };
      // Multiplies the three elementary matrices, with x applied first and z last, whereas the
      // tested code writes out the expanded entries. A wrong sign or order in that expansion would
      // therefore show up as a difference.
      return mul(rz, mul(ry, rx));
    }
  }
  return {};
}

// The largest absolute difference between matching entries, so a limit on it bounds each entry
// separately.
double matrix_distance(const Mat& a, const Mat& b) {
  double d = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) d = std::max(d, std::abs(a[i][j] - b[i][j]));
  return d;
}

TEST(RotationConvert, EveryRoundTripKeepsTheRotation) {
  // A fixed seed makes a failure repeatable with the same standard library.
  std::mt19937 rng(20261215);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  // Angles stay clear of a half turn, where the axis-angle formula divides by
  // a vanishing sine, and the matrix clear of gimbal lock, where the Euler x
  // and z are read from vanishing entries: both lose 32-bit precision there
  // by design, and this property is about sign and order slips.
  std::uniform_real_distribution<double> angle(0.05, 2.8);
  int tried = 0;
  // Only accepted samples count: the rejections below draw again without advancing `tried`.
  while (tried < 150) {
    std::array<double, 3> axis = {unit(rng), unit(rng), unit(rng)};
    const double n = std::hypot(axis[0], axis[1], axis[2]);
    // A very short axis would be divided by a length near zero.
    if (n < 0.1) continue;
    const double a = angle(rng);
    const std::vector<float> q = {static_cast<float>(axis[0] / n * std::sin(a / 2)),
                                  static_cast<float>(axis[1] / n * std::sin(a / 2)),
                                  static_cast<float>(axis[2] / n * std::sin(a / 2)),
                                  static_cast<float>(std::cos(a / 2))};
    const Mat r = oracle_matrix(q, E::QuatXyzw);
    // r[2][0] is -sin(y), so this rejects samples whose Euler y is beyond about 82 degrees either
    // way.
    if (std::abs(r[2][0]) > 0.99) continue;
    ++tried;
    for (E from : kAllEncodings) {
      const std::vector<float> va = convert(q, E::QuatXyzw, from);
      // Checking the first leg on its own shows whether a failure comes from encoding into `from`
      // or from the conversions in the inner loop.
      ASSERT_LT(matrix_distance(oracle_matrix(va, from), r), 1e-5) << rotation_encoding_name(from);
      for (E to : kAllEncodings) {
        SCOPED_TRACE(::testing::Message() << rotation_encoding_name(from) << " -> "
                                          << rotation_encoding_name(to) << ", sample " << tried);
        const std::vector<float> vb = convert(va, from, to);
        ASSERT_LT(matrix_distance(oracle_matrix(vb, to), r), 1e-5);
        const std::vector<float> back = convert(vb, to, from);
        // Compared with r as a matrix and not with `va` number by number, since one rotation can
        // be written in several ways, such as q and -q.
        ASSERT_LT(matrix_distance(oracle_matrix(back, from), r), 1e-5);
      }
    }
  }
}

TEST(RotationConvert, GimbalLockPutsTheWholeTwistOnX) {
  // Euler (0.3, pi/2, 0.2) as rot6d: m20 is -1, so z is 0 and x carries 0.3 - 0.2.
  const Mat m = oracle_matrix({0.3f, kPi / 2, 0.2f}, E::EulerXyz);
  // The first two columns of m, each from top to bottom, which is the layout Rot6d expects.
  const std::vector<float> rot6d = {
      static_cast<float>(m[0][0]), static_cast<float>(m[1][0]), static_cast<float>(m[2][0]),
      static_cast<float>(m[0][1]), static_cast<float>(m[1][1]), static_cast<float>(m[2][1])};
  const std::vector<float> euler = convert(rot6d, E::Rot6d, E::EulerXyz);
  ASSERT_EQ(euler.size(), 3u);
  EXPECT_NEAR(euler[0], 0.1, 1e-6);
  EXPECT_NEAR(euler[1], kPi / 2, 1e-6);
  // Exact, because the gimbal-lock branch leaves z at its initial 0 and computes only x.
  EXPECT_EQ(euler[2], 0.0f);
}

}  // namespace rotation_convert_test
}  // namespace tavrel::adapters
