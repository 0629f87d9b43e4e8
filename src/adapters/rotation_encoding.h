// RotationEncoding: the six layouts in which a rotation is written as a short
// list of numbers, with their names and widths.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrel::adapters {

enum class RotationEncoding : std::uint8_t {
  QuatXyzw = 0,       // "quat_xyzw", 4 values
  QuatWxyz = 1,       // "quat_wxyz", 4
  AxisAngle = 2,      // "axis_angle", 3
  Rot6d = 3,          // "rot6d", 6
  Rot6dRowmajor = 4,  // "rot6d_rowmajor", 6
  EulerXyz = 5,       // "euler_xyz", 3
};

// The canonical name, as documents and messages write it.
std::string_view rotation_encoding_name(RotationEncoding encoding);

// The number of values one rotation occupies.
std::uint32_t rotation_encoding_width(RotationEncoding encoding);

}  // namespace tavrel::adapters
