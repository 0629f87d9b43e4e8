// Checks of a model's predicted actions before they are sent: each lane's
// action against the action space, and the further frames of an action
// chunk encoded for replay on later steps.
//
// Every failure is the Model case of ServiceError, not recoverable, with
// one of the texts:
//   "model action for lane {i} does not match the action space: {path}: {message}"
//   "chunk replay frame produced {count} actions for {lanes} lanes"
//   the display text of the codec's ProtocolError
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "spaces/space_spec.h"
#include "spaces/value_tree.h"
#include "wire/service_error.h"
#include "wire/spaces_pb.h"

namespace tavrel::wire {

// Checks the actions of one frame in lane order with the value check; the
// first lane with a hard violation fails. Soft violations (a Box element
// outside its bounds, a text outside its length or charset) pass, as does
// an empty list.
std::expected<void, ServiceError> validate_lane_values(const spaces::SpaceSpec& action_space,
                                                       std::span<const spaces::ValueTree> actions);

// One SpaceValue per further frame, in frame order. Each frame must hold
// exactly `lanes` actions, pass validate_lane_values and encode; the first
// failure ends the walk and nothing after it is looked at. No frames give an
// empty list.
std::expected<std::vector<spaces_pb::SpaceValue>, ServiceError> encode_chunk_frames(
    std::span<const std::vector<spaces::ValueTree>> frames, std::uint64_t lanes,
    const spaces::SpaceSpec& action_space);

}  // namespace tavrel::wire
