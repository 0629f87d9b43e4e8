/*
 * Collects written bytes in a string until a failure is set, which then holds for writes and
 * flushes alike.
 */
#include "cli/testing/string_output_stream.h"

namespace tavrel::cli::testing {

std::expected<void, IoError> StringOutputStream::write_all(std::string_view bytes) {
  // Decided before appending, so a refused write adds nothing to the text.
  if (!fail_with && fail_if && fail_if(bytes, text)) fail_with = "write refused";
  if (fail_with) return std::unexpected(IoError{*fail_with});
  text += bytes;
  return {};
}

std::expected<void, IoError> StringOutputStream::flush() {
  if (fail_with) return std::unexpected(IoError{*fail_with});
  ++flushes;
  return {};
}

}  // namespace tavrel::cli::testing
