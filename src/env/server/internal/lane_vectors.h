// The per-lane checks of a backend's step result: every per-lane vector is
// either empty or one entry per lane, and under the NEXT_STEP autoreset
// contract each lane's step fits the lane's standing in the episode account.
//
// A failure means the backend broke its contract; the service answers it
// with an Internal, unrecoverable error and records nothing for the step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "env/server/internal/episode_tracker.h"
#include "wire/wire_error.h"

namespace tavrel::env {

struct LaneVectorError {
  enum class Kind {
    // "StepResponse.{field} has length {length}, which is neither empty nor the env's lane count
    //  {lane_count}; a partial per-lane vector would silently mask lanes"
    Length,
    // "NEXT_STEP lane {lane} was stepped with no active episode and no pending autoreset; reset the
    //  lane before stepping it, and the env may only autoreset the step after a completion"
    NoEpisode,
    // "NEXT_STEP lane {lane} reported a terminal step where its autoreset observation was expected;
    //  after a completion the env must deliver one fresh (non-terminal) observation"
    TerminalAutoreset,
    // "NEXT_STEP lane {lane} carried a non-zero reward ({reward}) on its autoreset observation; the
    //  fresh observation after a completion must carry reward 0"
    // (reward as the shortest round-trip decimal without exponent: 1, 0.5, NaN, inf)
    RewardOnAutoreset,
  };
  Kind kind;
  std::string_view field = {};  // Length: "rewards", "terminated_mask" or "truncated_mask"
  std::size_t length = 0;      // Length
  std::uint32_t lane_count = 0;  // Length
  std::uint32_t lane = 0;      // the NEXT_STEP kinds
  double reward = 0.0;         // RewardOnAutoreset

  std::string message() const;
  // The error reply's record: Internal, not recoverable, message() as the
  // message, no debug text.
  wire::EnvError env_error() const;
};

// Checks a step result of `lane_count` lanes; masks hold one byte per lane,
// non-zero meaning true. First the length rule for `rewards`, then
// `terminated_mask`, then `truncated_mask`; then, only when `next_step`,
// every lane in order against `tracker`: an active lane passes; a lane
// neither active nor pending fails; a pending lane fails when done
// (terminated or truncated; a missing entry is false), else when its reward
// (0.0 when `rewards` is empty) is not exactly zero (NaN fails, -0.0
// passes). The first failure is returned. Changes nothing; makes at most
// two lookups per lane.
std::expected<void, LaneVectorError> check_lane_vectors(std::span<const double> rewards,
                                                        std::span<const std::byte> terminated_mask,
                                                        std::span<const std::byte> truncated_mask,
                                                        std::uint32_t lane_count, bool next_step,
                                                        const EpisodeTracker& tracker);

}  // namespace tavrel::env
