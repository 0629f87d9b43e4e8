// What one Join request is handled against: the served environment and the
// episode account, each behind its own fair asynchronous lock, and which of
// the two service kinds (single environment, vectorized) is being served.
//
// Ownership: the environment service creates one of each and keeps them for
// its whole life; every request handler holds a reference on both while it
// runs, so neither can vanish under a suspended handler.
//
// Locks: the environment lock guards the ServedEnv (and with it the
// backend), the tracker lock the EpisodeTracker. Whoever needs both takes
// the environment lock first and the tracker lock inside it, and gives the
// tracker lock back first; holding the tracker lock while waiting for the
// environment lock could deadlock against a reset or step.
#pragma once

#include <memory>
#include <utility>

#include "base/async_mutex.h"
#include "env/server/env_variant.h"
#include "env/server/internal/episode_tracker.h"
#include "env/server/internal/served_env.h"

namespace tavrel::env {

// A value and the asynchronous lock that guards it. Touch `value` only
// while holding a guard of `mutex`.
template <class T>
struct Guarded {
  template <class... Args>
  explicit Guarded(Args&&... args) : value(std::forward<Args>(args)...) {}

  base::AsyncMutex mutex;
  T value;
};

using ServedEnvHandle = std::shared_ptr<Guarded<ServedEnv>>;
using TrackerHandle = std::shared_ptr<Guarded<EpisodeTracker>>;

// The lane count of `served` under `variant`; read it under the
// environment lock.
inline std::uint32_t lane_count_of(EnvVariant variant, const ServedEnv& served) {
  return variant == EnvVariant::Single ? 1u : served.num_envs;
}

// What the work of one request kind hands back to the reply assembly: the
// reply kind and the timing record taken from the backend context (all
// zero when no backend operation ran).
struct HandledKind {
  wire::env_pb::JoinResponse::Kind kind;
  wire::JoinTiming timing;
};

}  // namespace tavrel::env
