// Action encoding: a model action turned into a value of the environment's
// action space, through the caller's action hook and the plan's action plan.
#pragma once

#include <expected>
#include <string>

#include "adapters/adapter_plan.h"
#include "adapters/adapter_value.h"
#include "adapters/encoding_hooks.h"
#include "spaces/space_spec.h"
#include "spaces/value_tree.h"

namespace tavrel::adapters {

// The env action for `model_action`: the action hook (with the action
// space), then always the plan's action plan, then the encoding the space's
// kind asks for:
// - Box: the action vector cast to the space's element type and reshaped to
//   its shape ("action reshape: {tensor error}");
// - Discrete: the first element as an integer ("Discrete action produced an
//   empty vector");
// - MultiBinary: one byte per element, 1 for anything not zero (NaN too);
// - MultiDiscrete: every element as an integer.
// Integers must be finite and whole, every element checked, also for
// Discrete: "{Discrete|MultiDiscrete} action must be an integer, got {v}";
// whole values past the 64-bit range saturate. Nothing is compared with the
// space's bounds or counts: the environment validates its actions. Text,
// Dict and Tuple spaces fail with "a resolved adapter cannot produce a
// text/dict/tuple action", a space without a kind with "action space spec
// is missing". The hook's, the plan's and the cast's texts pass unchanged.
std::expected<spaces::ValueTree, std::string> encode_env_action(const AdapterPlan& plan, Value model_action,
                                                                const spaces::SpaceSpec& action_space,
                                                                const EncodingHooks& hooks);

}  // namespace tavrel::adapters
