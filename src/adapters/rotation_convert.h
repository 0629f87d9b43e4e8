// Converting one rotation between encodings.
//
// Every conversion except two shortcuts goes through a 3x3 rotation matrix,
// so the result is the target encoding's canonical form, not a reordering of
// the input. The arithmetic is fixed step by step (which operations run in
// 32-bit and which in 64-bit floats, and in what order) so that results agree
// bit for bit across builds; the trigonometric functions come from the C
// library and may differ in the last bit from another one.
#pragma once

#include <array>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "adapters/rotation_encoding.h"

namespace tavrel::adapters {

// Rotation matrix, row-major (m[0][1] is row 0, column 1), rotating column
// vectors (active, right-handed).
using RotationMatrix = std::array<std::array<float, 3>, 3>;

// `values` in `from` as the same rotation in `to`. Fails only when the count
// differs from the width of `from`: "expected {width}-element {from}
// rotation, got shape ({count},)". The same encoding returns the values
// unchanged (not normalised); a quaternion to axis_angle goes straight
// through quat_to_axis_angle. Degenerate inputs are not errors: a quaternion
// or rotation vector of norm at most 1e-8 is the identity, and a zero or
// parallel rot6d column gives a matrix with zero columns.
std::expected<std::vector<float>, std::string> convert_rotation(std::span<const float> values,
                                                                RotationEncoding from,
                                                                RotationEncoding to);

// The quaternion (x, y, z, w) of `m`, neither renormalised nor sign-adjusted
// (w is positive when the trace is).
std::array<float, 4> matrix_to_quat(const RotationMatrix& m);

// The rotation vector of (x, y, z, w); (0, 0, 0) for a quaternion or a vector
// part of norm at most 1e-8. A negative w gives an angle above pi (no
// shortest-arc wrapping).
std::array<float, 3> quat_to_axis_angle(float x, float y, float z, float w);

}  // namespace tavrel::adapters
