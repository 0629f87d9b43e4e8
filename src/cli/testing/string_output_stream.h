// StringOutputStream: an in-memory OutputStream for the command-line tests,
// whose writes can be made to fail.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "cli/output_stream.h"

namespace tavrel::cli::testing {

class StringOutputStream final : public OutputStream {
 public:
  std::string text;
  // Every write fails with this message once set.
  std::optional<std::string> fail_with;
  // A write for which this returns true (given its bytes and the text so
  // far) fails with "write refused", and so does every later one.
  std::function<bool(std::string_view, const std::string&)> fail_if;
  int flushes = 0;

  std::expected<void, IoError> write_all(std::string_view bytes) override;
  std::expected<void, IoError> flush() override;
};

}  // namespace tavrel::cli::testing
