// Rotation encodings: the six layouts of a rotation inside a state vector or
// an action, their names and widths.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrel::adapters {

// In this order; messages list the names in it.
enum class RotationEncoding : std::uint8_t { QuatXyzw, QuatWxyz, AxisAngle, Rot6d, Rot6dRowmajor, EulerXyz };

inline constexpr std::array<RotationEncoding, 6> kRotationEncodings = {
    RotationEncoding::QuatXyzw,  RotationEncoding::QuatWxyz,      RotationEncoding::AxisAngle,
    RotationEncoding::Rot6d,     RotationEncoding::Rot6dRowmajor, RotationEncoding::EulerXyz};

// "quat_xyzw", "quat_wxyz", "axis_angle", "rot6d", "rot6d_rowmajor", "euler_xyz".
inline constexpr std::array<std::string_view, 6> kRotationEncodingNames = {
    "quat_xyzw", "quat_wxyz", "axis_angle", "rot6d", "rot6d_rowmajor", "euler_xyz"};

// The canonical name.
std::string_view rotation_encoding_name(RotationEncoding e);

// Values one rotation occupies: 4, 4, 3, 6, 6, 3.
std::uint32_t rotation_encoding_width(RotationEncoding e);

// The variant named exactly `name` (case matters), or nullopt.
std::optional<RotationEncoding> rotation_encoding_from_str(std::string_view name);

}  // namespace tavrel::adapters
