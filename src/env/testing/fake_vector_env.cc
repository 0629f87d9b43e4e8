/*
 * Answers backend calls from scripts or defaults along one shared path. An operation opens an
 * InFlight guard, takes its answer from next(), which records the call under mutex_, and then
 * awaits answer(), which does the waiting with the lock released. Reset, step and render also
 * advance the work clock before next(). A reset_subset that is not enabled leaves this path at
 * once for the base class. The bodies are coroutines, so nothing is counted or recorded until the
 * returned task is run.
 */
#include "env/testing/fake_vector_env.h"

#include <algorithm>
#include <utility>

#include "env/testing/poll_until.h"

namespace tavrel::env::testing {

FakeVectorEnv::FakeVectorEnv(std::uint64_t num_envs, spaces::SpaceSpec observation_space,
                             spaces::SpaceSpec action_space, spaces::ValueTree default_observation)
    : num_envs_(num_envs),
      observation_space_(std::move(observation_space)),
      action_space_(std::move(action_space)),
      default_observation_(std::move(default_observation)) {}

FakeVectorEnv::~FakeVectorEnv() = default;

// The callback runs on every call, even when a scripted entry is waiting, because it also does the
// recording; the default it builds is then thrown away. It runs under mutex_, which is not
// recursive, so a builder set by a test must not call the fake's locking methods, such as
// step_calls().
template <class T, class RecordAndDefault>
FakeVectorEnv::Scripted<T> FakeVectorEnv::next(std::deque<Scripted<T>>& script,
                                               RecordAndDefault record_and_default) {
  std::lock_guard lock(mutex_);
  T fallback = record_and_default();
  // A default carries no phases, so phases_ keeps what an earlier operation wrote.
  if (script.empty()) return Scripted<T>{std::move(fallback), default_delay_, std::nullopt, {}};
  Scripted<T> entry = std::move(script.front());
  script.pop_front();
  return entry;
}

// Takes the entry by value so that the coroutine frame owns it across the waits. The phases are
// written after both waits, so an operation abandoned while waiting leaves the old timings in
// place.
template <class T>
asio::awaitable<BackendResult<T>> FakeVectorEnv::answer(Scripted<T> entry) {
  if (entry.delay > Delay::zero()) co_await base::sleep_for(entry.delay);
  if (entry.until) co_await poll_until(std::move(entry.until));
  if (entry.phases) phases_ = *entry.phases;
  co_return std::move(entry.result);
}

// Reads const members alone and takes no lock, which lets next() call it while holding mutex_.
VectorReset FakeVectorEnv::default_reset() const { return VectorReset{std::nullopt, observations(num_envs_), {}}; }

VectorStep FakeVectorEnv::default_step() const { return step_with_lengths(num_envs_, num_envs_, num_envs_, num_envs_); }

VectorStep FakeVectorEnv::step_with_lengths(std::uint64_t observation_count, std::uint64_t reward_count,
                                            std::uint64_t terminated_count, std::uint64_t truncated_count) const {
  VectorStep step;
  step.observations = observations(observation_count);
  step.rewards.assign(reward_count, 0.0);
  step.terminated.assign(terminated_count, false);
  step.truncated.assign(truncated_count, false);
  return step;
}

// Rewards and flags are taken as given, without a length check; the observations always number
// num_envs_.
VectorStep FakeVectorEnv::step_with(std::vector<double> rewards, std::vector<bool> terminated,
                                    std::vector<bool> truncated, std::optional<wire::InfoMap> infos) const {
  VectorStep step;
  step.infos = std::move(infos);
  step.observations = observations(num_envs_);
  step.rewards = std::move(rewards);
  step.terminated = std::move(terminated);
  step.truncated = std::move(truncated);
  return step;
}

asio::awaitable<BackendResult<VectorReset>> FakeVectorEnv::reset(std::vector<std::uint64_t> seeds,
                                                                 std::optional<wire::InfoMap> options,
                                                                 std::vector<std::int32_t> env_indices,
                                                                 std::int64_t timeout_ms) {
  InFlight guard(*this);
  // Must stay outside next(), since do_work() locks the same mutex.
  do_work();
  auto entry = next(resets_, [&] {
    reset_calls_.push_back({seeds, options, env_indices, timeout_ms});
    // The builder gets a reference into reset_calls_, good just for this call: a later push may
    // move the records.
    return make_reset_ ? make_reset_(reset_calls_.back()) : default_reset();
  });
  co_return co_await answer(std::move(entry));
}

asio::awaitable<BackendResult<VectorReset>> FakeVectorEnv::reset_subset(std::vector<std::int32_t> env_indices,
                                                                        std::vector<std::uint64_t> seeds,
                                                                        std::optional<wire::InfoMap> options,
                                                                        std::int64_t timeout_ms) {
  bool supported;
  {
    std::lock_guard lock(mutex_);
    supported = reset_subset_supported_;
  }
  // The refusal happens before the guard, so it raises no counter and leaves no recording.
  if (!supported) {
    co_return co_await VectorEnv::reset_subset(std::move(env_indices), std::move(seeds), std::move(options),
                                               timeout_ms);
  }
  InFlight guard(*this);
  auto entry = next(reset_subsets_, [&] {
    reset_subset_calls_.push_back({seeds, options, env_indices, timeout_ms});
    // Gives observations for the whole vector whatever env_indices holds: one index on a two-lane
    // fake still yields two.
    return default_reset();
  });
  co_return co_await answer(std::move(entry));
}

asio::awaitable<BackendResult<VectorStep>> FakeVectorEnv::step(std::vector<spaces::ValueTree> actions,
                                                               std::int64_t timeout_ms) {
  InFlight guard(*this);
  do_work();
  auto entry = next(steps_, [&] {
    // Moving out of actions is sound because next() runs the callback exactly once.
    step_calls_.push_back({std::move(actions), timeout_ms});
    return make_step_ ? make_step_(step_calls_.back()) : default_step();
  });
  co_return co_await answer(std::move(entry));
}

asio::awaitable<BackendResult<RenderFrame>> FakeVectorEnv::render(std::optional<std::uint32_t> env_index,
                                                                  std::int64_t timeout_ms) {
  InFlight guard(*this);
  do_work();
  auto entry = next(renders_, [&] {
    render_calls_.push_back({env_index, timeout_ms});
    return default_frame_;
  });
  co_return co_await answer(std::move(entry));
}

asio::awaitable<BackendResult<std::vector<EpisodeRecord>>> FakeVectorEnv::close() {
  InFlight guard(*this);
  auto entry = next(closes_, [&] {
    // Counted before any delay, so a close cancelled while waiting is still counted.
    ++close_calls_;
    return std::vector<EpisodeRecord>{};
  });
  co_return co_await answer(std::move(entry));
}

FakeVectorEnv::InFlight::InFlight(FakeVectorEnv& env) : env(env) {
  std::lock_guard lock(env.mutex_);
  ++env.total_calls_;
  ++env.in_flight_;
  // Updated under the same lock as the increment, so no overlap is missed. Two overlapping calls
  // take in_flight_ to 1 and then 2, and the maximum stays 2 after both end.
  env.max_in_flight_ = std::max(env.max_in_flight_, env.in_flight_);
}

FakeVectorEnv::InFlight::~InFlight() {
  std::lock_guard lock(env.mutex_);
  --env.in_flight_;
}

// Copies the clock and duration under the lock and advances the clock after releasing it, so clock
// code never runs under mutex_. Without time_work_on() the clock is null and this does nothing.
void FakeVectorEnv::do_work() {
  base::ManualClock* clock;
  std::chrono::nanoseconds work;
  {
    std::lock_guard lock(mutex_);
    clock = work_clock_;
    work = work_;
  }
  if (clock != nullptr) clock->advance_monotonic(work);
}

std::vector<spaces::ValueTree> FakeVectorEnv::observations(std::uint64_t count) const {
  return std::vector<spaces::ValueTree>(count, default_observation_);
}

}  // namespace tavrel::env::testing
