/*
 * Converts the vectorization mode to text and back; the parser also takes an absent text and
 * surrounding whitespace.
 */
#include "sandbox/sandbox_options.h"

#include "base/unicode_trim.h"

namespace tavrel::sandbox {

std::string_view vectorization_mode_text(VectorizationMode mode) {
  return mode == VectorizationMode::Async ? "async" : "sync";
}

std::expected<VectorizationMode, SandboxError> parse_vectorization_mode(std::optional<std::string_view> text) {
  if (!text) return VectorizationMode::Sync;
  // Only whitespace is forgiven, not case: " async " is accepted while "Async" is refused.
  const std::string_view trimmed = base::trim_unicode_whitespace(*text);
  if (trimmed == "sync") return VectorizationMode::Sync;
  if (trimmed == "async") return VectorizationMode::Async;
  return std::unexpected(SandboxError{SandboxErrorKind::InvalidOption,
                                      "vectorization_mode must be 'sync' or 'async', got '" + std::string(trimmed) + "'"});
}

}  // namespace tavrel::sandbox
