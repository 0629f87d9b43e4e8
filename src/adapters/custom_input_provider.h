// CustomInputProvider: where the values of custom (host-filled) model inputs
// come from while an observation is applied.
//
// The adapters never run a transform themselves: a custom input is a hole
// that the caller's provider fills, leaves out, or refuses. The provider is
// called on the thread that applies the observation; an implementation that
// calls into Python takes the interpreter lock itself.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/adapter_value.h"

namespace tavrel::adapters {

class CustomInputProvider {
 public:
  virtual ~CustomInputProvider() = default;

  // The value of the custom input `input_name` (the display of its input
  // path) whose transform reference is `transform`, computed from this
  // step's `observation`: nothing leaves the input out of the model input, a
  // value is placed like any other input, and an error text ends the
  // application unchanged.
  virtual std::expected<std::optional<Value>, std::string> provide(
      std::string_view input_name, std::string_view transform,
      const ObservationMap& observation) const = 0;
};

// Answers nothing for every custom input, so the assembled input leaves
// them out and the caller fills them from the raw observation (what a
// one-off transform of an observation does). Stateless: one instance may be
// shared by any number of threads.
class NoCustomInputProvider final : public CustomInputProvider {
 public:
  std::expected<std::optional<Value>, std::string> provide(
      std::string_view input_name, std::string_view transform,
      const ObservationMap& observation) const override;
};

}  // namespace tavrel::adapters
