// Rotation encodings: the name and width table.
#include "adapters/rotation_encoding.h"

namespace tavrel::adapters {

std::string_view rotation_encoding_name(RotationEncoding e) {
  return kRotationEncodingNames[static_cast<std::size_t>(e)];
}

std::uint32_t rotation_encoding_width(RotationEncoding e) {
  // Indexed by the enumerator's value, so the entries must keep the declaration order: Rot6d is 3
  // and gives 6, EulerXyz is 5 and gives 3.
  static constexpr std::array<std::uint32_t, 6> kWidths = {4, 4, 3, 6, 6, 3};
  return kWidths[static_cast<std::size_t>(e)];
}

std::optional<RotationEncoding> rotation_encoding_from_str(std::string_view name) {
  for (std::size_t i = 0; i < kRotationEncodingNames.size(); ++i) {
    // The name and variant tables run in parallel, so the matching name's index also picks the
    // variant.
    if (kRotationEncodingNames[i] == name) return kRotationEncodings[i];
  }
  return std::nullopt;
}

}  // namespace tavrel::adapters
