/*
 * Passes writes and flushes on to the stream and rewraps a failure's message as a CliError, so
 * commands can return it like their other errors.
 */
#include "cli/output_stream.h"

namespace tavrel::cli {

std::expected<void, CliError> write_text(OutputStream& stream, std::string_view text) {
  auto written = stream.write_all(text);
  if (!written) return std::unexpected(CliError::make(std::move(written.error().message)));
  return {};
}

std::expected<void, CliError> flush_stream(OutputStream& stream) {
  auto flushed = stream.flush();
  if (!flushed) return std::unexpected(CliError::make(std::move(flushed.error().message)));
  return {};
}

}  // namespace tavrel::cli
