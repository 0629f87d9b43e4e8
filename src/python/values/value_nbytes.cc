/*
 * Adds up the payload bytes of a space value, recursing through Dict and Tuple members and
 * stopping at the 64-bit maximum instead of wrapping.
 */
#include "python/values/value_nbytes.h"

#include <limits>

namespace tavrel::python {
namespace {

// Compares a with max - b, because a + b would already have wrapped by the time it could be
// tested.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::uint64_t value_nbytes(const spaces::ValueTree& value) {
  if (const auto* tensor = value.as_tensor()) return spaces::tensor_nbytes(*tensor);
  if (value.as_discrete() != nullptr) return 8;
  if (const auto* flags = value.as_multi_binary()) return flags->size();
  if (const auto* choices = value.as_multi_discrete()) return 8 * static_cast<std::uint64_t>(choices->size());
  if (const auto* text = value.as_text()) return text->size();
  std::uint64_t total = 0;
  if (const auto* members = value.as_dict()) {
    // Only the members count; the bytes of the keys are left out.
    for (const auto& [key, member] : *members) total = saturating_sum(total, value_nbytes(member));
  } else if (const auto* items = value.as_tuple()) {
    for (const spaces::ValueTree& member : *items) total = saturating_sum(total, value_nbytes(member));
  }
  return total;
}

}  // namespace tavrel::python
