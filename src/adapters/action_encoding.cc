/*
 * Turns a model's action into the value an environment's action space takes. The caller's hook
 * edits the action in place, the action plan maps the result to a flat tensor, and the kind of the
 * space then picks the final encoding. Each stage reads what the one before it left, and the first
 * error ends the run.
 */
#include "adapters/action_encoding.h"

#include <cmath>
#include <limits>
#include <vector>

#include "adapters/action_apply.h"
#include "adapters/value_numeric.h"
#include "adapters/value_tensor_build.h"
#include "base/float_text.h"
#include "spaces/tensor_ops.h"

namespace tavrel::adapters {

namespace {

std::expected<std::vector<std::int64_t>, std::string> action_integers(const spaces::Tensor& action,
                                                                       std::string_view space_kind) {
  std::vector<std::int64_t> out;
  for (double v : tensor_to_f64(action)) {
    // The finite test is needed besides the trunc comparison, because infinity equals its own
    // truncation and would pass as whole.
    if (!std::isfinite(v) || v != std::trunc(v)) {
      return std::unexpected(
          std::string(space_kind) + " action must be an integer, got " + base::format_float_plain(v));
    }
    // 2^63 is exact as a double while the largest int64 is not, so the limit is tested with >=
    // here. -2^63 itself fits, hence the strict < below. Casting a double outside the range would
    // be undefined behaviour.
    constexpr double kTwo63 = 9223372036854775808.0;
    if (v >= kTwo63) {
      out.push_back(std::numeric_limits<std::int64_t>::max());
    } else if (v < -kTwo63) {
      out.push_back(std::numeric_limits<std::int64_t>::min());
    } else {
      out.push_back(static_cast<std::int64_t>(v));
    }
  }
  return out;
}

std::expected<spaces::ValueTree, std::string> encode_for_space(spaces::Tensor action,
                                                               const spaces::SpaceSpec& space) {
  if (std::holds_alternative<spaces::BoxKind>(space.kind)) {
    // The cast comes before the reshape, so an action with both a bad value and a wrong element
    // count reports the bad value.
    auto typed = cast_tensor(action, space.dtype);
    if (!typed) return std::unexpected(std::move(typed.error()));
    auto shaped = spaces::tensor_reshape(*typed, space.shape);
    if (!shaped) return std::unexpected("action reshape: " + shaped.error().message());
    return spaces::ValueTree::tensor(std::move(*shaped));
  }
  if (std::holds_alternative<spaces::DiscreteKind>(space.kind)) {
    auto ints = action_integers(action, "Discrete");
    if (!ints) return std::unexpected(std::move(ints.error()));
    // An empty action passes the integer check with an empty result, so front() needs this guard.
    if (ints->empty()) return std::unexpected(std::string("Discrete action produced an empty vector"));
    return spaces::ValueTree::discrete(ints->front());
  }
  if (std::holds_alternative<spaces::MultiBinaryKind>(space.kind)) {
    std::vector<std::uint8_t> flags;
    for (double v : tensor_to_f64(action)) flags.push_back(v != 0.0 ? 1 : 0);  // NaN != 0
    return spaces::ValueTree::multi_binary(std::move(flags));
  }
  if (std::holds_alternative<spaces::MultiDiscreteKind>(space.kind)) {
    auto ints = action_integers(action, "MultiDiscrete");
    if (!ints) return std::unexpected(std::move(ints.error()));
    return spaces::ValueTree::multi_discrete(std::move(*ints));
  }
  // Tested ahead of the final return, which would otherwise blame a text, dict or tuple space for
  // a kind that was never set.
  if (std::holds_alternative<std::monostate>(space.kind)) {
    return std::unexpected(std::string("action space spec is missing"));
  }
  return std::unexpected(std::string("a resolved adapter cannot produce a text/dict/tuple action"));
}

}  // namespace

std::expected<spaces::ValueTree, std::string> encode_env_action(const AdapterPlan& plan, Value model_action,
                                                                const spaces::SpaceSpec& action_space,
                                                                const EncodingHooks& hooks) {
  if (auto hooked = hooks.apply_action_encodings(model_action, action_space); !hooked) {
    return std::unexpected(std::move(hooked.error()));
  }
  // Reads model_action after the hook has had its chance to replace it, so the plan only has to
  // understand the hook's output.
  auto action = apply_action_plan(plan.action, model_action);
  if (!action) return std::unexpected(std::move(action.error()));
  return encode_for_space(std::move(*action), action_space);
}

}  // namespace tavrel::adapters
