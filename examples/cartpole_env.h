// CartPoleEnv: the classic cart-and-pole balancing task as a native
// environment backend of one or more lanes, for the examples.
//
// Each lane is a cart on a track with a pole hinged on it. Observation: a
// float32[4] Box (cart position, cart velocity, pole angle, pole angular
// velocity); action: Discrete(2), push left (0) or right (1) with 10 N.
// Euler integration at 50 Hz; reward 1 per step; an episode terminates when
// the cart leaves +-2.4 or the pole tilts past 12 degrees, and is truncated
// after 500 steps. Lanes reset themselves under NEXT_STEP autoreset: the
// step after a finished episode returns the new episode's first observation
// with reward 0 and the action ignored.
//
// Threads: like every backend, driven by one operation at a time; it never
// blocks and needs no lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "env/vector_env.h"
#include "spaces/space_spec.h"
#include "wire/contract_conversion.h"

namespace tavrel::examples {

inline constexpr std::uint64_t kCartPoleMaxSteps = 500;

class CartPoleEnv final : public env::VectorEnv {
 public:
  // `lanes` at least 1. The lanes' random starts come from `seed` until a
  // reset gives seeds of its own.
  explicit CartPoleEnv(std::uint64_t lanes, std::uint64_t seed = 0);

  // The observation Box: +-4.8 for the position, +-0.418 rad for the angle,
  // unbounded velocities.
  static spaces::SpaceSpec observation_spec();
  static spaces::SpaceSpec action_spec();
  // The contract to serve it with: id "CartPole-v1", NEXT_STEP autoreset.
  static wire::EnvContract contract(std::uint64_t lanes);

  std::uint64_t num_envs() const override { return lanes_.size(); }
  const spaces::SpaceSpec& observation_space() const override { return observation_; }
  const spaces::SpaceSpec& action_space() const override { return action_; }
  wire::JoinTiming& phase_timings() override { return timings_; }

  // Seed i (when given) restarts lane i's generator; lanes without one keep
  // drawing from theirs. Every lane gets a fresh start state.
  asio::awaitable<env::BackendResult<env::VectorReset>> reset(std::vector<std::uint64_t> seeds,
                                                              std::optional<wire::InfoMap> options,
                                                              std::vector<std::int32_t> env_indices,
                                                              std::int64_t timeout_ms) override;
  // An action other than 0 or 1 fails with the invalid-value kind and
  // moves no lane.
  asio::awaitable<env::BackendResult<env::VectorStep>> step(std::vector<spaces::ValueTree> actions,
                                                            std::int64_t timeout_ms) override;
  // No frames: this backend has no renderer.
  asio::awaitable<env::BackendResult<env::RenderFrame>> render(std::optional<std::uint32_t> env_index,
                                                               std::int64_t timeout_ms) override;
  asio::awaitable<env::BackendResult<std::vector<env::EpisodeRecord>>> close() override;

 private:
  struct Lane {
    std::array<double, 4> state{};  // x, x_dot, theta, theta_dot
    std::uint64_t steps = 0;
    bool done = false;  // the last step ended the episode; the next one restarts it
    std::mt19937_64 rng;
  };

  void restart(Lane& lane);
  static spaces::ValueTree observation_of(const Lane& lane);

  spaces::SpaceSpec observation_ = observation_spec();
  spaces::SpaceSpec action_ = action_spec();
  wire::JoinTiming timings_;
  std::vector<Lane> lanes_;
};

// The balancing rule the example clients use: push towards the side the
// pole falls to, looking a little ahead at its angular velocity. 0 or 1.
std::int64_t cartpole_policy(const spaces::ValueTree& observation);

}  // namespace tavrel::examples
