// Checks of a model's predicted actions and the encoding of chunk frames.
#include "wire/predict_checks.h"

#include <fmt/format.h>

#include "spaces/validation_error.h"
#include "spaces/value_check.h"
#include "wire/leaf_codec.h"

namespace tavrel::wire {
namespace {

// Both functions below build their failures here, so the false that marks an error as not
// recoverable is set in one place.
ServiceError model_failure(std::string message) {
  return ServiceError::model(ServiceModelError{std::move(message), false});
}

}  // namespace

std::expected<void, ServiceError> validate_lane_values(const spaces::SpaceSpec& action_space,
                                                       std::span<const spaces::ValueTree> actions) {
  // The index doubles as the lane number in the message. An empty span skips the loop and
  // succeeds.
  for (std::size_t lane = 0; lane < actions.size(); ++lane) {
    const spaces::ValueCheck check = spaces::validate_value(action_space, actions[lane]);
    if (check.is_hard()) {
      return std::unexpected(model_failure(
          fmt::format("model action for lane {} does not match the action space: {}", lane,
                      spaces::fmt_validation_error(check.error))));
    }
  }
  return {};
}

std::expected<std::vector<spaces_pb::SpaceValue>, ServiceError> encode_chunk_frames(
    std::span<const std::vector<spaces::ValueTree>> frames, std::uint64_t lanes,
    const spaces::SpaceSpec& action_space) {
  std::vector<spaces_pb::SpaceValue> out;
  out.reserve(frames.size());
  for (const std::vector<spaces::ValueTree>& frame : frames) {
    // Counted before the values are checked, because validate_lane_values accepts a list of any
    // length: with lanes 4, a frame of 3 valid actions would pass it.
    if (frame.size() != lanes) {
      return std::unexpected(model_failure(fmt::format(
          "chunk replay frame produced {} actions for {} lanes", frame.size(), lanes)));
    }
    if (auto ok = validate_lane_values(action_space, frame); !ok) {
      // Already a model failure that names the lane within this frame, so it is handed on
      // unwrapped.
      return std::unexpected(std::move(ok.error()));
    }
    auto encoded = encode_space_value(frame, action_space);
    // The codec has its own error type; only its text is kept, and the frames encoded so far are
    // dropped with out.
    if (!encoded) return std::unexpected(model_failure(encoded.error().message()));
    out.push_back(std::move(*encoded));
  }
  return out;
}

}  // namespace tavrel::wire
