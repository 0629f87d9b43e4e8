// The text a caught exception gives for an error value: its what() when it
// is a std::exception, "unknown exception" for anything else thrown. Where a
// task's failure is kept as an exception_ptr and must leave as a value.
#pragma once

#include <exception>
#include <string>

namespace tavrel::base {

inline std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown exception";
}

}  // namespace tavrel::base
