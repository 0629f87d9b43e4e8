/*
 * Converts a rotation by decoding the input into a 3x3 matrix and encoding that matrix in the
 * target form. convert_rotation checks the width first, then takes one of two shortcuts (a plain
 * copy, or quaternion to rotation vector) before falling back to the matrix route. The decoders
 * accept unnormalised input and map near-zero quaternions and rotation vectors to the identity.
 * The encoders choose their formula by where the matrix lies, so that they avoid dividing by
 * vanishing terms. Nothing is shared between calls except constants.
 */
#include "adapters/rotation_convert.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace tavrel::adapters {

namespace {

// Compared against 32-bit quantities widened to 64 bits.
constexpr double kRotationEpsilon = 1e-8;

constexpr RotationMatrix kIdentityRotation = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

// The entry formulas hold only for a unit quaternion, hence the division by the norm: (0, 0, 0, 2)
// becomes (0, 0, 0, 1) and gives the identity. Norm and divisions run in 32 bits, the products and
// sums of the entries in 64.
RotationMatrix matrix_from_quat(float x, float y, float z, float w) {
  const float n = std::sqrt(((x * x + y * y) + z * z) + w * w);
  if (static_cast<double>(n) <= kRotationEpsilon) return kIdentityRotation;
  const double qx = x / n, qy = y / n, qz = z / n, qw = w / n;
  const auto f = [](double v) { return static_cast<float>(v); };
  return {{{f(1.0 - 2.0 * (qy * qy + qz * qz)), f(2.0 * (qx * qy - qz * qw)),
            f(2.0 * (qx * qz + qy * qw))},
           {f(2.0 * (qx * qy + qz * qw)), f(1.0 - 2.0 * (qx * qx + qz * qz)),
            f(2.0 * (qy * qz - qx * qw))},
           {f(2.0 * (qx * qz - qy * qw)), f(2.0 * (qy * qz + qx * qw)),
            f(1.0 - 2.0 * (qx * qx + qy * qy))}}};
}

// Rodrigues' formula, R = I + sK + vK^2, every product and sum in 32 bits.
RotationMatrix matrix_from_axis_angle(float a0, float a1, float a2) {
  // Adding to -0.0f leaves a value as it is, so this is the plain sum of squares, taken left to
  // right.
  const float theta = std::sqrt(((-0.0f + a0 * a0) + a1 * a1) + a2 * a2);
  if (static_cast<double>(theta) <= kRotationEpsilon) return kIdentityRotation;
  const float k0 = a0 / theta, k1 = a1 / theta, k2 = a2 / theta;
  const float s = static_cast<float>(std::sin(static_cast<double>(theta)));
  const float v = static_cast<float>(1.0 - std::cos(static_cast<double>(theta)));
  // K is the cross-product matrix of the unit axis. For a half turn about z, s is about 0, v is 2
  // and K^2 is diag(-1, -1, 0), so R comes out as diag(-1, -1, 1).
  const float k[3][3] = {{0.0f, -k2, k1}, {k2, 0.0f, -k0}, {-k1, k0, 0.0f}};
  // K^2 keeps only its non-zero terms, in matrix-product order.
  const float kk[3][3] = {{-k2 * k2 - k1 * k1, k1 * k0, k2 * k0},
                          {k0 * k1, -k2 * k2 - k0 * k0, k2 * k1},
                          {k0 * k2, k1 * k2, -k1 * k1 - k0 * k0}};
  RotationMatrix m{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const float identity = i == j ? 1.0f : 0.0f;
      const float first = s * k[i][j];
      const float second = v * kk[i][j];
      m[i][j] = (identity + first) + second;
    }
  }
  return m;
}

// u / (|u| + 1e-8), the sum formed in 64 bits and rounded to 32.
std::array<float, 3> rot6d_unit(const std::array<float, 3>& u) {
  const float norm = std::sqrt((u[0] * u[0] + u[1] * u[1]) + u[2] * u[2]);
  // The added term keeps a zero column at zero instead of NaN. For a column of length 1 it
  // vanishes in the rounding to 32 bits, so unit columns pass unchanged.
  const float denom = static_cast<float>(static_cast<double>(norm) + 1e-8);
  return {u[0] / denom, u[1] / denom, u[2] / denom};
}

// Gram-Schmidt on the two columns; the third is their cross product.
RotationMatrix matrix_from_columns(const std::array<float, 3>& a, const std::array<float, 3>& b) {
  const std::array<float, 3> a1 = rot6d_unit(a);
  // d is the part of b along a1, and subtracting it leaves b1 perpendicular. For a = (2, 0, 0) and
  // b = (1, 3, 0), a1 is (1, 0, 0), d is 1, b1 is (0, 3, 0) and b2 is (0, 1, 0). If b is parallel
  // to a, b1 is zero, and so are b2 and c.
  const float d = (a1[0] * b[0] + a1[1] * b[1]) + a1[2] * b[2];
  const std::array<float, 3> b1 = {b[0] - d * a1[0], b[1] - d * a1[1], b[2] - d * a1[2]};
  const std::array<float, 3> b2 = rot6d_unit(b1);
  const std::array<float, 3> c = {a1[1] * b2[2] - a1[2] * b2[1], a1[2] * b2[0] - a1[0] * b2[2],
                                  a1[0] * b2[1] - a1[1] * b2[0]};
  return {{{a1[0], b2[0], c[0]}, {a1[1], b2[1], c[1]}, {a1[2], b2[2], c[2]}}};
}

// R = Rz(z) Ry(y) Rx(x) in 64 bits, rounded entry by entry.
RotationMatrix matrix_from_euler(float x, float y, float z) {
  const double sx = std::sin(static_cast<double>(x)), cx = std::cos(static_cast<double>(x));
  const double sy = std::sin(static_cast<double>(y)), cy = std::cos(static_cast<double>(y));
  const double sz = std::sin(static_cast<double>(z)), cz = std::cos(static_cast<double>(z));
  const auto f = [](double v) { return static_cast<float>(v); };
  return {{{f(cy * cz), f(sx * sy * cz - cx * sz), f(cx * sy * cz + sx * sz)},
           {f(cy * sz), f(sx * sy * sz + cx * cz), f(cx * sy * sz - sx * cz)},
           {f(-sy), f(sx * cy), f(cx * cy)}}};
}

// `v` must already have the width of `from`, since the indexing is unchecked; convert_rotation
// ensures it. Both quaternion layouts are passed on as x, y, z, w.
RotationMatrix rotation_matrix_of(std::span<const float> v, RotationEncoding from) {
  switch (from) {
    case RotationEncoding::QuatXyzw: return matrix_from_quat(v[0], v[1], v[2], v[3]);
    case RotationEncoding::QuatWxyz: return matrix_from_quat(v[1], v[2], v[3], v[0]);
    case RotationEncoding::AxisAngle: return matrix_from_axis_angle(v[0], v[1], v[2]);
    case RotationEncoding::Rot6d: return matrix_from_columns({v[0], v[1], v[2]}, {v[3], v[4], v[5]});
    case RotationEncoding::Rot6dRowmajor:
      // The two columns are interleaved row by row: (1, 2, 3, 4, 5, 6) holds columns (1, 3, 5) and
      // (2, 4, 6).
      return matrix_from_columns({v[0], v[2], v[4]}, {v[1], v[3], v[5]});
    case RotationEncoding::EulerXyz: return matrix_from_euler(v[0], v[1], v[2]);
  }
  return kIdentityRotation;
}

std::vector<float> axis_angle_of_matrix(const RotationMatrix& m) {
  const float trace = (m[0][0] + m[1][1]) + m[2][2];
  // The trace of a rotation is 1 + 2 cos(theta). Rounding can push the result slightly outside
  // [-1, 1], where acos would return NaN, so it is clamped.
  const double c = std::clamp((static_cast<double>(trace) - 1.0) * 0.5, -1.0, 1.0);
  const double theta = std::acos(c);
  if (std::abs(theta) < kRotationEpsilon) return {0.0f, 0.0f, 0.0f};
  // Near a half turn the antisymmetric part vanishes: go through the quaternion.
  if (std::abs(std::sin(theta)) < kRotationEpsilon) {
    const auto q = matrix_to_quat(m);
    const auto a = quat_to_axis_angle(q[0], q[1], q[2], q[3]);
    return {a[0], a[1], a[2]};
  }
  // Each difference below is 2 sin(theta) times an axis component, so this factor scales it to
  // theta times the axis. For a quarter turn about z, f is about 0.785 and m10 - m01 is 2, giving
  // pi/2.
  const float f = static_cast<float>(theta / (2.0 * std::sin(theta) + 1e-8));
  return {f * (m[2][1] - m[1][2]), f * (m[0][2] - m[2][0]), f * (m[1][0] - m[0][1])};
}

std::vector<float> euler_of_matrix(const RotationMatrix& m) {
  // matrix_from_euler puts -sin(y) in m[2][0]. asin returns y within [-pi/2, pi/2], where cos(y)
  // is not negative, so the positive root for cy is the right one.
  const double s = std::clamp(-static_cast<double>(m[2][0]), -1.0, 1.0);
  const double y = std::asin(s);
  const double cy = std::sqrt(std::max(1.0 - s * s, 0.0));
  double x = 0, z = 0;
  if (cy > kRotationEpsilon) {
    x = std::atan2(static_cast<double>(m[2][1]), static_cast<double>(m[2][2]));
    z = std::atan2(static_cast<double>(m[1][0]), static_cast<double>(m[0][0]));
  } else {
    // Gimbal lock: only x + z (or x - z) is defined; z is taken as 0.
    x = std::atan2(s * static_cast<double>(m[0][1]), static_cast<double>(m[1][1]));
  }
  return {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
}

std::vector<float> encode_rotation_matrix(const RotationMatrix& m, RotationEncoding to) {
  switch (to) {
    case RotationEncoding::QuatXyzw: {
      const auto q = matrix_to_quat(m);
      return {q[0], q[1], q[2], q[3]};
    }
    case RotationEncoding::QuatWxyz: {
      const auto q = matrix_to_quat(m);
      return {q[3], q[0], q[1], q[2]};
    }
    case RotationEncoding::AxisAngle: return axis_angle_of_matrix(m);
    // The third column is dropped because decoding rebuilds it as the cross product of the first
    // two.
    case RotationEncoding::Rot6d: return {m[0][0], m[1][0], m[2][0], m[0][1], m[1][1], m[2][1]};
    case RotationEncoding::Rot6dRowmajor:
      return {m[0][0], m[0][1], m[1][0], m[1][1], m[2][0], m[2][1]};
    case RotationEncoding::EulerXyz: return euler_of_matrix(m);
  }
  return {};
}

bool is_quaternion_encoding(RotationEncoding e) {
  return e == RotationEncoding::QuatXyzw || e == RotationEncoding::QuatWxyz;
}

}  // namespace

std::array<float, 4> matrix_to_quat(const RotationMatrix& m) {
  const double m00 = m[0][0], m01 = m[0][1], m02 = m[0][2];
  const double m10 = m[1][0], m11 = m[1][1], m12 = m[1][2];
  const double m20 = m[2][0], m21 = m[2][1], m22 = m[2][2];
  const double t = (m00 + m11) + m22;
  double x, y, z, w;
  // Each branch computes one component from a square root and divides by s, which is four times
  // that component. Branching on the trace and then on the largest diagonal entry keeps s at about
  // 2 or more for a true rotation. The identity has t = 3, s = 4 and w = 1.
  if (t > 0.0) {
    const double s = 2.0 * std::sqrt(t + 1.0);
    x = (m21 - m12) / s;
    y = (m02 - m20) / s;
    z = (m10 - m01) / s;
    w = 0.25 * s;
  } else if (m[0][0] > m[1][1] && m[0][0] > m[2][2]) {
    const double s = 2.0 * std::sqrt(((m00 + 1.0) - m11) - m22);
    x = 0.25 * s;
    y = (m01 + m10) / s;
    z = (m02 + m20) / s;
    w = (m21 - m12) / s;
  } else if (m[1][1] > m[2][2]) {
    const double s = 2.0 * std::sqrt(((m11 + 1.0) - m00) - m22);
    x = (m01 + m10) / s;
    y = 0.25 * s;
    z = (m12 + m21) / s;
    w = (m02 - m20) / s;
  } else {
    // Ties on the diagonal can end up here too. A half turn about z, diag(-1, -1, 1), has t = -1
    // and s = 4, giving z = 1 and w = 0.
    const double s = 2.0 * std::sqrt(((m22 + 1.0) - m00) - m11);
    x = (m02 + m20) / s;
    y = (m12 + m21) / s;
    z = 0.25 * s;
    w = (m10 - m01) / s;
  }
  return {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
          static_cast<float>(w)};
}

std::array<float, 3> quat_to_axis_angle(float x, float y, float z, float w) {
  const float n = std::sqrt(((x * x + y * y) + z * z) + w * w);
  if (static_cast<double>(n) <= kRotationEpsilon) return {0.0f, 0.0f, 0.0f};
  const float xn = x / n, yn = y / n, zn = z / n;
  const float s = std::sqrt((xn * xn + yn * yn) + zn * zn);
  if (static_cast<double>(s) <= kRotationEpsilon) return {0.0f, 0.0f, 0.0f};
  const float wn = w / n;
  // s and wn are the sine and cosine of half the angle, and s is not negative, so phi lies in [0,
  // pi] and the full angle can reach 2 pi. For (0, 0, 0.7071, -0.7071), phi is 3pi/4 and the
  // result is 3pi/2 about z.
  const double phi = std::atan2(static_cast<double>(s), static_cast<double>(wn));
  const float f = static_cast<float>((phi + phi) / static_cast<double>(s));
  return {xn * f, yn * f, zn * f};
}

std::expected<std::vector<float>, std::string> convert_rotation(std::span<const float> values,
                                                                RotationEncoding from,
                                                                RotationEncoding to) {
  const std::uint32_t width = rotation_encoding_width(from);
  // This must come before everything else: the code below indexes `values` without further checks.
  if (values.size() != width) {
    return std::unexpected(fmt::format("expected {}-element {} rotation, got shape ({},)", width,
                                       rotation_encoding_name(from), values.size()));
  }
  if (from == to) return std::vector<float>(values.begin(), values.end());
  // Going through the matrix would lose the sign of the quaternion, as q and -q give the same
  // matrix, and with it any angle above pi.
  if (is_quaternion_encoding(from) && to == RotationEncoding::AxisAngle) {
    const bool xyzw = from == RotationEncoding::QuatXyzw;
    const auto a = xyzw ? quat_to_axis_angle(values[0], values[1], values[2], values[3])
                        : quat_to_axis_angle(values[1], values[2], values[3], values[0]);
    return std::vector<float>{a[0], a[1], a[2]};
  }
  return encode_rotation_matrix(rotation_matrix_of(values, from), to);
}

}  // namespace tavrel::adapters
