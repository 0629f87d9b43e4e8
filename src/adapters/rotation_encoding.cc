#include "adapters/rotation_encoding.h"

namespace tavrel::adapters {

std::string_view rotation_encoding_name(RotationEncoding encoding) {
  switch (encoding) {
    case RotationEncoding::QuatXyzw: return "quat_xyzw";
    case RotationEncoding::QuatWxyz: return "quat_wxyz";
    case RotationEncoding::AxisAngle: return "axis_angle";
    case RotationEncoding::Rot6d: return "rot6d";
    case RotationEncoding::Rot6dRowmajor: return "rot6d_rowmajor";
    case RotationEncoding::EulerXyz: return "euler_xyz";
  }
  return "?";
}

std::uint32_t rotation_encoding_width(RotationEncoding encoding) {
  switch (encoding) {
    case RotationEncoding::QuatXyzw:
    case RotationEncoding::QuatWxyz: return 4;
    case RotationEncoding::AxisAngle:
    case RotationEncoding::EulerXyz: return 3;
    case RotationEncoding::Rot6d:
    case RotationEncoding::Rot6dRowmajor: return 6;
  }
  return 0;
}

}  // namespace tavrel::adapters
