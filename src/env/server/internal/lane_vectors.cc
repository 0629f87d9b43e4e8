// Per-lane vector lengths and the NEXT_STEP autoreset rules of a step result.
#include "env/server/internal/lane_vectors.h"

#include <fmt/format.h>

#include "base/float_text.h"

namespace tavrel::env {

// Each case reads the fields named for its kind in the header, so an error must be built with
// those set; the others keep their defaults and never reach the text.
std::string LaneVectorError::message() const {
  switch (kind) {
    case Kind::Length:
      return fmt::format(
          "StepResponse.{} has length {}, which is neither empty nor the env's lane count {}; a partial "
          "per-lane vector would silently mask lanes",
          field, length, lane_count);
    case Kind::NoEpisode:
      return fmt::format(
          "NEXT_STEP lane {} was stepped with no active episode and no pending autoreset; reset the lane "
          "before stepping it, and the env may only autoreset the step after a completion",
          lane);
    case Kind::TerminalAutoreset:
      return fmt::format(
          "NEXT_STEP lane {} reported a terminal step where its autoreset observation was expected; after a "
          "completion the env must deliver one fresh (non-terminal) observation",
          lane);
    case Kind::RewardOnAutoreset:
      return fmt::format(
          "NEXT_STEP lane {} carried a non-zero reward ({}) on its autoreset observation; the fresh "
          "observation after a completion must carry reward 0",
          lane, base::format_float_plain(reward));
  }
  // Each enumerator returns inside the switch, so this is reached only when kind holds a value
  // outside the enum; the text is then empty.
  return {};
}

wire::EnvError LaneVectorError::env_error() const {
  return wire::EnvError{.code = wire::ErrorCode::Internal,
                        .message = message(),
                        .is_recoverable = false,
                        .debug_info = std::nullopt};
}

namespace {

// The bounds test comes first so that an empty mask reads as false for each lane instead of being
// indexed.
bool flag_at(std::span<const std::byte> mask, std::uint32_t lane) {
  return lane < mask.size() && mask[lane] != std::byte{0};
}

}  // namespace

std::expected<void, LaneVectorError> check_lane_vectors(std::span<const double> rewards,
                                                        std::span<const std::byte> terminated_mask,
                                                        std::span<const std::byte> truncated_mask,
                                                        std::uint32_t lane_count, bool next_step,
                                                        const EpisodeTracker& tracker) {
  using Kind = LaneVectorError::Kind;
  // The table order decides which vector is reported when several have a bad length. The names are
  // string literals, so the view stored in a returned error stays valid after this function ends.
  const struct {
    std::string_view name;
    std::size_t length;
  } vectors[] = {{"rewards", rewards.size()},
                 {"terminated_mask", terminated_mask.size()},
                 {"truncated_mask", truncated_mask.size()}};
  for (const auto& vector : vectors) {
    // With 4 lanes, lengths 0 and 4 pass while 3 and 5 fail. The lane loop below depends on this
    // rule for its indexing.
    if (vector.length != 0 && vector.length != lane_count) {
      return std::unexpected(LaneVectorError{
          .kind = Kind::Length, .field = vector.name, .length = vector.length, .lane_count = lane_count});
    }
  }
  if (!next_step) return {};

  for (std::uint32_t lane = 0; lane < lane_count; ++lane) {
    switch (tracker.lane_state(lane)) {
      case LaneState::Active:
        // This continues the for loop, so an active lane may carry any reward or done flag. The
        // break in the pending case leaves only the switch and goes on to the checks below it.
        continue;
      case LaneState::NoEpisode:
        return std::unexpected(LaneVectorError{.kind = Kind::NoEpisode, .lane = lane});
      case LaneState::PendingAutoreset:
        break;
    }
    // The done flags are tested before the reward, so a pending lane that is both terminal and
    // rewarded is reported as TerminalAutoreset.
    if (flag_at(terminated_mask, lane) || flag_at(truncated_mask, lane)) {
      return std::unexpected(LaneVectorError{.kind = Kind::TerminalAutoreset, .lane = lane});
    }
    // A non-empty rewards has exactly lane_count entries after the length rule, so the index stays
    // in range.
    const double reward = rewards.empty() ? 0.0 : rewards[lane];
    // Written as a negated equality so that a NaN reward fails too.
    if (!(reward == 0.0)) {
      return std::unexpected(LaneVectorError{.kind = Kind::RewardOnAutoreset, .lane = lane, .reward = reward});
    }
  }
  return {};
}

}  // namespace tavrel::env
