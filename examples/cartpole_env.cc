// CartPoleEnv: dynamics, resets and the example policy.
#include "cartpole_env.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace tavrel::examples {

namespace {

constexpr double kGravity = 9.8;
constexpr double kCartMass = 1.0;
constexpr double kPoleMass = 0.1;
constexpr double kTotalMass = kCartMass + kPoleMass;
constexpr double kHalfPoleLength = 0.5;
// Used in both acceleration formulas: 0.1 * 0.5 = 0.05, while the total mass is 1.1.
constexpr double kPoleMassLength = kPoleMass * kHalfPoleLength;
constexpr double kForce = 10.0;
constexpr double kTau = 0.02;
// 12 degrees in radians, about 0.2094. The state keeps its angle in radians, so the limit must
// too.
constexpr double kThetaLimit = 12.0 * 2.0 * 3.14159265358979323846 / 360.0;
constexpr double kXLimit = 2.4;

}  // namespace

// A count of 0 becomes one lane. Lane i is seeded with seed + i, so seed 7 gives lanes 7, 8, 9 and
// so on, and they start apart. Each lane is also restarted here, which makes step() usable before
// the first reset().
CartPoleEnv::CartPoleEnv(std::uint64_t lanes, std::uint64_t seed) : lanes_(lanes == 0 ? 1 : lanes) {
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    lanes_[i].rng.seed(seed + i);
    restart(lanes_[i]);
  }
}

spaces::SpaceSpec CartPoleEnv::observation_spec() {
  const double inf = std::numeric_limits<double>::infinity();
  // Twice the termination limits, because the step that ends an episode reports a state already
  // past 2.4 or 12 degrees, and that observation should still fit the Box.
  const std::vector<double> high = {kXLimit * 2, inf, kThetaLimit * 2, inf};
  const std::vector<double> low = {-high[0], -inf, -high[2], -inf};
  return *spaces::box_spec({4}, spaces::DType::Float32, spaces::ElementwiseBounds{low, high});
}

spaces::SpaceSpec CartPoleEnv::action_spec() { return *spaces::discrete_spec(2, 0, spaces::DType::Int64); }

// The lane count comes from the caller and isn't checked against an instance; the constructor's
// change of 0 to 1 is not repeated here. The autoreset mode has to agree with step(), which
// restarts a finished lane on the call after its last one.
wire::EnvContract CartPoleEnv::contract(std::uint64_t lanes) {
  wire::EnvContract contract;
  contract.id = "CartPole-v1";
  contract.observation_space = observation_spec();
  contract.action_space = action_spec();
  contract.num_envs = static_cast<std::uint32_t>(lanes);
  contract.autoreset_mode = wire::kAutoresetNextStep;
  return contract;
}

// Leaves the generator's seed alone, so successive episodes of a lane continue one random sequence
// and start differently.
void CartPoleEnv::restart(Lane& lane) {
  std::uniform_real_distribution<double> start(-0.05, 0.05);
  for (double& v : lane.state) v = start(lane.rng);
  lane.steps = 0;
  lane.done = false;
}

spaces::ValueTree CartPoleEnv::observation_of(const Lane& lane) {
  std::vector<std::byte> bytes(4 * sizeof(float));
  for (std::size_t i = 0; i < 4; ++i) {
    // Only the reported copy is narrowed to float; the integration goes on in double, so rounding
    // for the observation never feeds back into the dynamics.
    const auto f = static_cast<float>(lane.state[i]);
    std::memcpy(bytes.data() + i * sizeof(float), &f, sizeof f);
  }
  return spaces::ValueTree::tensor(*spaces::tensor_from_vec(std::move(bytes), {4}, spaces::DType::Float32));
}

asio::awaitable<env::BackendResult<env::VectorReset>> CartPoleEnv::reset(std::vector<std::uint64_t> seeds,
                                                                         std::optional<wire::InfoMap>,
                                                                         std::vector<std::int32_t>, std::int64_t) {
  env::VectorReset result;
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    // Seeding has to come before restart(), which draws the start state; the same seed then gives
    // the same start. Seeds beyond the last lane are ignored.
    if (i < seeds.size()) lanes_[i].rng.seed(seeds[i]);
    restart(lanes_[i]);
    result.observations.push_back(observation_of(lanes_[i]));
  }
  co_return result;
}

asio::awaitable<env::BackendResult<env::VectorStep>> CartPoleEnv::step(std::vector<spaces::ValueTree> actions,
                                                                       std::int64_t) {
  // All actions are checked before the first lane moves, so a bad one leaves the state untouched.
  // The loop below relies on this when it dereferences as_discrete(). Actions for lanes about to
  // restart are checked as well, though their values go unused.
  for (const auto& action : actions) {
    const std::int64_t* a = action.as_discrete();
    if (!a || (*a != 0 && *a != 1)) {
      co_return std::unexpected(spaces::SpaceError::invalid_value("cartpole action must be 0 or 1"));
    }
  }
  env::VectorStep result;
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    Lane& lane = lanes_[i];
    bool terminated = false;
    bool truncated = false;
    double reward = 0.0;
    // The restart takes the place of a physics step: reward stays 0, both flags stay false, and
    // the observation pushed below is the new start state.
    if (lane.done) {
      restart(lane);
    } else {
      // A lane with no action in the list is pushed left.
      const double force = (i < actions.size() && *actions[i].as_discrete() == 1) ? kForce : -kForce;
      // These are references into the lane, so the updates below write its state directly.
      auto& [x, x_dot, theta, theta_dot] = lane.state;
      const double cos_t = std::cos(theta);
      const double sin_t = std::sin(theta);
      const double temp = (force + kPoleMassLength * theta_dot * theta_dot * sin_t) / kTotalMass;
      // Both accelerations come from the state before the update. For an upright pole at rest
      // pushed right, temp is 10 / 1.1 = 9.09, theta_acc is -9.09 / 0.621 = -14.63 and x_acc is
      // 9.76: the cart goes right and the pole falls left.
      const double theta_acc = (kGravity * sin_t - cos_t * temp) /
                               (kHalfPoleLength * (4.0 / 3.0 - kPoleMass * cos_t * cos_t / kTotalMass));
      const double x_acc = temp - kPoleMassLength * theta_acc * cos_t / kTotalMass;
      // Each position moves with the old velocity before that velocity changes. Swapping the lines
      // would be a different integrator with different trajectories. In the example above, x and
      // theta stay put for this step while x_dot becomes 0.195 and theta_dot -0.293.
      x += kTau * x_dot;
      x_dot += kTau * x_acc;
      theta += kTau * theta_dot;
      theta_dot += kTau * theta_acc;
      ++lane.steps;
      reward = 1.0;
      terminated = std::abs(x) > kXLimit || std::abs(theta) > kThetaLimit;
      // Termination wins, so the two flags are never both true. The step counter is already
      // raised, so the 500th step is the one that truncates.
      truncated = !terminated && lane.steps >= kCartPoleMaxSteps;
      lane.done = terminated || truncated;
    }
    result.observations.push_back(observation_of(lane));
    result.rewards.push_back(reward);
    result.terminated.push_back(terminated);
    result.truncated.push_back(truncated);
  }
  co_return result;
}

asio::awaitable<env::BackendResult<env::RenderFrame>> CartPoleEnv::render(std::optional<std::uint32_t>,
                                                                          std::int64_t) {
  co_return env::RenderFrame{};
}

asio::awaitable<env::BackendResult<std::vector<env::EpisodeRecord>>> CartPoleEnv::close() {
  co_return std::vector<env::EpisodeRecord>{};
}

std::int64_t cartpole_policy(const spaces::ValueTree& observation) {
  const spaces::Tensor* tensor = observation.as_tensor();
  // Anything but a four-element tensor gets action 0; the count also keeps the fixed 16-byte copy
  // below to the expected size.
  if (!tensor || spaces::numel(*tensor) != 4) return 0;
  float state[4];
  std::memcpy(state, spaces::storage_bytes(tensor->storage()).data() + tensor->byte_offset(), sizeof state);
  // With angle 0.02 and angular velocity -0.1 the sum is 0.02 - 0.025 = -0.005, so the cart is
  // pushed left although the pole still leans right. A sum of exactly 0 also pushes left.
  return state[2] + 0.25f * state[3] > 0.0f ? 1 : 0;
}

}  // namespace tavrel::examples
