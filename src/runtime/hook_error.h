// HookError: the failure value of a runtime hook operation.
#pragma once

#include <string>

namespace tavrel::runtime {

// One message text, which is also its display text.
struct HookError {
  std::string message;
  friend bool operator==(const HookError&, const HookError&) = default;
};

}  // namespace tavrel::runtime
