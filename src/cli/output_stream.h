// OutputStream: where the command line writes its standard output and
// standard error.
//
// The Python bridge implements it over the interpreter's text streams; the
// test driver over file descriptors; tests in memory. A write hands over all
// of its bytes or fails; a failure is an I/O error value with the stream's
// message, never an exception.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "cli/cli_error.h"

namespace tavrel::cli {

struct IoError {
  std::string message;
};

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Writes every byte of `bytes`.
  virtual std::expected<void, IoError> write_all(std::string_view bytes) = 0;
  virtual std::expected<void, IoError> flush() = 0;
};

// write_all with the I/O error as a one-message chain, the innermost cause a
// command passes up.
std::expected<void, CliError> write_text(OutputStream& stream, std::string_view text);
std::expected<void, CliError> flush_stream(OutputStream& stream);

}  // namespace tavrel::cli
