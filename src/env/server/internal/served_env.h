// ServedEnv: the environment service's context around one backend, kept
// from the start of serving until the server stops.
//
// It holds what the request handling needs between requests: the backend,
// the contract it was served with, its lane count and autoreset mode, the
// timing record of the last backend operation, the conformance warnings
// already reported and the validation policy.
//
// Concurrency: the service keeps one ServedEnv behind its environment lock
// (an asynchronous lock) and every adapter holds it for exclusive use for
// one whole operation, backend call included. Nothing in it locks on its
// own; it is touched only by the holder of that lock, on whichever executor
// thread runs the holder.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "env/server/conformance_check.h"
#include "env/vector_env.h"
#include "spaces/validation_policy.h"
#include "wire/contract_conversion.h"
#include "wire/join_timing.h"

namespace tavrel::env {

struct ServedEnv {
  // Reads the validation policy from TAVREL_VALIDATION_POLICY, once, now.
  // `backend` must not be null. num_envs is the backend's lane count
  // (clamped to the 32-bit range the service speaks), autoreset_mode the
  // contract's.
  ServedEnv(std::unique_ptr<VectorEnv> backend, wire::EnvContract contract);
  // The same with a given policy, for hosts and tests that choose it
  // themselves.
  ServedEnv(std::unique_ptr<VectorEnv> backend, wire::EnvContract contract,
            spaces::ValidationPolicy policy);

  // The response timing as it stands, leaving an all-zero record (lane skew
  // absent) in its place. The service calls it after every reset, per-lane
  // reset, step and render, failed ones included.
  wire::JoinTiming take_response_timing() { return std::exchange(response_timing, wire::JoinTiming{}); }

  std::unique_ptr<VectorEnv> backend;
  wire::EnvContract contract;
  std::uint32_t num_envs = 1;
  std::int32_t autoreset_mode = wire::kAutoresetDisabled;  // wire numbering, NEXT_STEP = 1
  // Reset to all zero when the reset, step or render adapter starts an
  // operation; written by finish_timing (timing_fold.h) when it succeeds.
  wire::JoinTiming response_timing;
  // Grows for the life of the context, across requests and Join sessions,
  // so a given pair is warned about once per served backend.
  std::set<WarnedKey> warned;
  spaces::ValidationPolicy policy = spaces::ValidationPolicy::Warn;
};

}  // namespace tavrel::env
