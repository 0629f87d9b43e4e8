// Advisory: one non-fatal note of a join or a plan resolution.
//
// Info marks a benign hint (an authoring nudge, an explicitly requested lossy
// step); caution marks data the adapter substituted or fabricated for the
// model. The message is an advisory's only content; callers show it as it is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel::adapters {

enum class Severity : std::uint8_t { Info = 0, Caution = 1 };

// "info", "caution".
inline std::string_view severity_name(Severity s) { return s == Severity::Info ? "info" : "caution"; }

struct Advisory {
  Severity severity = Severity::Info;
  std::string message;

  friend bool operator==(const Advisory&, const Advisory&) = default;
};

}  // namespace tavrel::adapters
