// The static parameter description of one entry and the binder that fills
// its parameters from a call, with the interpreter's TypeError texts.
//
// Pure C++: it sees only the number of positional arguments and the keyword
// names, so it is shared by every kind of entry (vector calls, constructors)
// and tested without an interpreter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tavrel::python {

struct KeywordParam {
  std::string_view name;
  bool required = false;
};

// Built once per entry as a constant. `entry` is how binding errors name it:
// "box_space_spec" for a module function, "Space.seed" for a method or static
// method, "PyEnvClient.__new__" for a constructor ("()" is appended).
struct Signature {
  std::string_view entry;
  // The positional-or-keyword parameters, in order.
  std::span<const std::string_view> positional;
  // How many of them, from the front, have no default.
  std::size_t required_positional = 0;
  std::span<const KeywordParam> keyword_only;

  std::size_t parameter_count() const { return positional.size() + keyword_only.size(); }
};

// Upper bound of parameters per entry (the largest entry has 15).
inline constexpr std::size_t kMaxParameters = 24;

// Where each parameter's value is in the call: index into the call's values
// (the positional arguments, then the keyword values in keyword-name order),
// or kAbsent. Parameters are numbered positional first, then keyword-only.
struct Binding {
  static constexpr std::int16_t kAbsent = -1;
  std::array<std::int16_t, kMaxParameters> slots{};

  bool has(std::size_t parameter) const { return slots[parameter] != kAbsent; }
};

// Binds a call of `positional_count` positional arguments and the keyword
// arguments named `keyword_names`. Checks in the interpreter's order, first
// failure returned as the TypeError message:
//   "{entry}() takes {n} positional arguments but {m} {was|were} given" (all
//   positional parameters required) or "{entry}() takes from {required} to
//   {n} positional arguments but {m} {was|were} given";
//   "{entry}() got an unexpected keyword argument '{name}'";
//   "{entry}() got multiple values for argument '{name}'";
//   "{entry}() missing {k} required positional argument[s]: {names}";
//   "{entry}() missing {k} required keyword argument[s]: {names}",
// {names} as 'a', 'a' and 'b', or 'a', 'b', and 'c'. Allocates only for a
// failure.
std::expected<Binding, std::string> bind_arguments(const Signature& signature, std::size_t positional_count,
                                                   std::span<const std::string_view> keyword_names);

}  // namespace tavrel::python
