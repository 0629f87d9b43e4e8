// State input resolution: the pieces of one model state input, each read
// from the environment leaf of its role (with rotation encoding negotiation
// and width checks) or, for an optional role the environment lacks, zeros of
// the part's width.
#pragma once

#include <expected>
#include <string>

#include "adapters/adapter_plan.h"
#include "adapters/model_leaves.h"
#include "adapters/node_path.h"
#include "adapters/resolution_maps.h"

namespace tavrel::adapters {

// The plan of `input`, placed at `path`, one piece per part in order, or the
// first failure. Per part: the custom-encoding restrictions (sole part, not
// optional); with the role offered: from_base and no dim/index for a custom
// encoding (which stands for its base encoding), negotiation (the env's
// first recognized encoding is the source; the target is the source when
// the model names it, else the model's first recognized one), the env dim
// against the source width when they convert, then index and dim against
// the width; without it: the unrecognized-kind check, then zeros (width 1
// for an index, else dim, else the first recognized encoding's width) for an
// optional part, else "model input {path} needs state role {role} but the
// env offers [...]".
std::expected<StatePlan, std::string> resolve_state_input(const StateWire& input, const NodePath& path,
                                                          const ResolutionMaps& maps);

}  // namespace tavrel::adapters
