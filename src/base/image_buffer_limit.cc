/*
 * Decides whether an image size fits a byte limit and words the refusal. The check multiplies the
 * dimensions with overflow detection and hands any failure to the text function.
 */
#include "base/image_buffer_limit.h"

#include <fmt/format.h>

namespace tavrel::base {

std::optional<std::string> check_image_buffer(std::uint64_t rows, std::uint64_t cols,
                                              std::uint64_t channels,
                                              std::uint64_t element_bytes, std::uint64_t limit) {
  std::uint64_t total = 0;
  // Evaluation stops at the first product that does not fit 64 bits, so total is compared only
  // when it is exact.
  const bool overflow = __builtin_mul_overflow(rows, cols, &total) ||
                        __builtin_mul_overflow(total, channels, &total) ||
                        __builtin_mul_overflow(total, element_bytes, &total);
  if (!overflow && total <= limit) return std::nullopt;
  return image_buffer_limit_text(rows, cols, channels, limit);
}

std::string image_buffer_limit_text(std::uint64_t rows, std::uint64_t cols, std::uint64_t channels,
                                    std::uint64_t limit) {
  return fmt::format("image of {}x{}x{} exceeds the {}-byte buffer limit", rows, cols, channels, limit);
}

}  // namespace tavrel::base
