// Driver failures: what the Docker driver and the source fetch return.
//
// A failure is a top-level message with a chain of causes below it. Any link
// of the chain may be an operating-system I/O error (the error from starting
// a program, a file-system error); such a link keeps its errno so that the
// sandbox can tell a missing program apart from every other failure without
// reading texts. Two text forms exist: the top-level message alone, and the
// full text, every link joined by ": ".
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavrel::sandbox {

// The kind of an operating-system I/O error, as far as the sandbox cares.
enum class IoErrorKind { NotFound, PermissionDenied, Other };

// ENOENT is "not found"; EACCES and EPERM are "permission denied".
IoErrorKind io_error_kind(int errno_value);

// The system's text of an errno, with the number: "No such file or
// directory (os error 2)".
std::string os_error_text(int errno_value);

// One link of a failure chain.
struct FailureLink {
  std::string text;
  // Set when this link is an operating-system I/O error.
  std::optional<int> os_error;

  bool operator==(const FailureLink&) const = default;
};

class DriverFailure {
 public:
  explicit DriverFailure(std::string message);

  // Appends a plain cause below the links already present.
  DriverFailure caused_by(std::string text) &&;
  // Appends an operating-system I/O error as the next cause.
  DriverFailure caused_by_os_error(int errno_value) &&;

  // The top-level message alone.
  const std::string& message() const { return chain_.front().text; }
  // The top-level message, then each cause, each preceded by ": ".
  std::string full_text() const;
  // The top-level link first.
  const std::vector<FailureLink>& chain() const { return chain_; }

  bool operator==(const DriverFailure&) const = default;

 private:
  std::vector<FailureLink> chain_;
};

}  // namespace tavrel::sandbox
