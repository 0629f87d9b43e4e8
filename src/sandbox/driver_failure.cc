/*
 * Builds driver failures as a chain of links, the top-level message first and its causes after it,
 * and turns errno values into a kind and a text. Causes are chained onto a temporary:
 * DriverFailure("a").caused_by("b") has the full text "a: b".
 */
#include "sandbox/driver_failure.h"

#include <cerrno>
#include <system_error>
#include <utility>

namespace tavrel::sandbox {

IoErrorKind io_error_kind(int errno_value) {
  switch (errno_value) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    default:
      return IoErrorKind::Other;
  }
}

std::string os_error_text(int errno_value) {
  return std::system_category().message(errno_value) + " (os error " +
         std::to_string(errno_value) + ")";
}

DriverFailure::DriverFailure(std::string message) {
  chain_.push_back(FailureLink{std::move(message), std::nullopt});
}

DriverFailure DriverFailure::caused_by(std::string text) && {
  chain_.push_back(FailureLink{std::move(text), std::nullopt});
  return std::move(*this);
}

DriverFailure DriverFailure::caused_by_os_error(int errno_value) && {
  chain_.push_back(FailureLink{os_error_text(errno_value), errno_value});
  return std::move(*this);
}

std::string DriverFailure::full_text() const {
  // front() is valid because the constructor adds the first link; a failure that has been moved
  // from may have none left.
  std::string out = chain_.front().text;
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    out += ": ";
    out += chain_[i].text;
  }
  return out;
}

}  // namespace tavrel::sandbox
