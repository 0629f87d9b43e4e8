// Image input resolution: which environment camera feeds one model image
// input, and every decision the image application later carries out per
// frame (target size, aspect fit, layout and flip, normalization, dtype), or
// a blank frame for an optional camera the environment does not provide.
#pragma once

#include <expected>
#include <string>

#include "adapters/adapter_plan.h"
#include "adapters/model_leaves.h"
#include "adapters/node_path.h"
#include "adapters/resolution_maps.h"

namespace tavrel::adapters {

// The plan of `input`, placed at `path`, or the first failure. Camera choice:
// fill without optional is refused; the camera of the input's role; else the
// unrecognized-kind check; else the env's only camera for a required input
// of a known role (recorded as a rebinding); else a blank frame for an
// optional input that declares height, width and channels; else "model
// input {name} wants an image with role {role} but the env offers [...]".
// Then, against a chosen camera: resample, dtype, channel count, and the size
// and fit rules (aspect compared as W x h == H x w in 64 bits).
std::expected<ImagePlan, std::string> resolve_image_input(const Image& input, const NodePath& path,
                                                          const ResolutionMaps& maps);

}  // namespace tavrel::adapters
