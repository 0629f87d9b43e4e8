// Plan resolution: one environment's tags and spaces paired with one model's
// spec into an AdapterPlan, or the first failure's message.
//
// Resolution decides, for every model input, which environment leaf feeds it
// and how (role matching, rotation encoding negotiation, width checks, zero
// fills for optional parts, text fills, custom holes), resolves the action
// side, and gathers the notes the plan carries. It has no side effects: a
// custom input's transform is carried as text and never imported, called or
// looked up here.
#pragma once

#include <expected>
#include <string>

#include "adapters/adapter_documents.h"
#include "adapters/adapter_plan.h"
#include "adapters/space_view.h"

namespace tavrel::adapters {

// In order, the first failure ending it: the field gates (env observation
// tree, env action components, model input tree, model output components;
// leaves of unknown kind let through); the join; the role maps (duplicate
// roles); each model input in depth-first order (Dict keys in byte order);
// the dropped-feature notes; the action plan; the range and rebinding notes;
// the notes sorted by text (stable). `trust_entrypoints` must be granted for
// a model with custom inputs, else "custom input {path} references
// entrypoint {transform}; pass resolve(..., trust_entrypoints=True) to allow
// importing it": the caller vouches that it vetted the entrypoints.
std::expected<AdapterPlan, std::string> resolve_plan(const EnvTags& env_tags, const SpaceView& observation,
                                                     const SpaceView& action, const ModelSpec& model_spec,
                                                     bool trust_entrypoints);

}  // namespace tavrel::adapters
