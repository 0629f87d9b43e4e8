// Saturating conversion of wire lane indices.
#include "env/server/internal/saturate_u32_list.h"

#include <algorithm>
#include <limits>

namespace tavrel::env {

std::vector<std::int32_t> saturate_u32_list(std::span<const std::uint32_t> list) {
  constexpr auto kMax = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  std::vector<std::int32_t> out;
  out.reserve(list.size());
  // The minimum is taken while both sides are still unsigned, so 4294967295 becomes 2147483647
  // before the cast; casting first would turn it into -1.
  for (std::uint32_t value : list) out.push_back(static_cast<std::int32_t>(std::min(value, kMax)));
  return out;
}

}  // namespace tavrel::env
