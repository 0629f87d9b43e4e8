/*
 * Compares the variable's current text with a fixed list of accepted spellings and keeps nothing
 * between calls; an unset variable is off before any comparison.
 */
#include "python/telemetry/env_flag.h"

#include <array>
#include <cstdlib>
#include <string_view>

namespace tavrel::python {

bool env_flag(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  static constexpr std::array<std::string_view, 7> kOn{"1", "on", "ON", "yes", "YES", "true", "TRUE"};
  const std::string_view text(value);
  for (std::string_view on : kOn) {
    if (text == on) return true;
  }
  return false;
}

}  // namespace tavrel::python
