// FakeVectorEnv: the one configurable native VectorEnv of the tests: of the
// service adapters, the request dispatch, the service end to end and the
// remote environment against the real service.
//
// Each operation answers with the next scripted entry of its kind (a result
// or a SpaceError, an optional delay and optional phase timings), or, when
// its script is empty, with a default: num_envs copies of the default
// observation, rewards 0 and flags false for a step, no frame for render, no
// final episodes for close. The reset and step defaults and the render
// frame can be replaced (a backend with episodes of its own, say), and the
// work of reset, step and render can be timed on a ManualClock. Every call's arguments are recorded. A delayed
// operation suspends on a timer (never blocking a thread) and honours
// cancellation. The fake counts operations in flight and remembers the most
// that ever overlapped, so a test can show that the service never runs two
// at once.
//
// Test code, never part of the product library: its bodies are in
// fake_vector_env.cc, compiled once into the test-support library.
//
// Concurrency: scripting, recordings and counters sit behind one mutex, so a
// test thread may script or inspect while an operation runs on an executor.
// The lock is never held across a suspension.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/timed.h"
#include "env/vector_env.h"

namespace tavrel::env::testing {

namespace detail {

// Parameters by value: the coroutine frame owns them, so nothing dangles
// while the task waits to be run.
template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> task, std::optional<T>* out,
                                   std::exception_ptr* failure) {
  try {
    out->emplace(co_await std::move(task));
  } catch (...) {
    *failure = std::current_exception();
  }
}

}  // namespace detail

// Runs `task` to its end on a fresh single-threaded io_context on the calling
// thread and returns its value. For tests of coroutines that need no
// Runtime; an exception escaping `task` is rethrown here.
template <class T>
T run_to_end(asio::awaitable<T> task) {
  asio::io_context context;
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(context, detail::store_result(std::move(task), &out, &failure), asio::detached);
  context.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

class FakeVectorEnv : public VectorEnv {
 public:
  using Delay = std::chrono::steady_clock::duration;

  // One scripted answer.
  template <class T>
  struct Scripted {
    BackendResult<T> result;
    Delay delay{0};
    // Written as the backend's phase timings when the operation ends.
    std::optional<wire::JoinTiming> phases;
    // When set, the answer waits after its delay until this holds
    // (poll_until).
    std::function<bool()> until;
  };

  // Recorded arguments.
  struct ResetCall {
    std::vector<std::uint64_t> seeds;
    std::optional<wire::InfoMap> options;
    std::vector<std::int32_t> env_indices;
    std::int64_t timeout_ms = 0;
  };
  struct StepCall {
    std::vector<spaces::ValueTree> actions;
    std::int64_t timeout_ms = 0;
  };
  struct RenderCall {
    std::optional<std::uint32_t> env_index;
    std::int64_t timeout_ms = 0;
  };

  FakeVectorEnv(std::uint64_t num_envs, spaces::SpaceSpec observation_space,
                spaces::SpaceSpec action_space, spaces::ValueTree default_observation);
  ~FakeVectorEnv() override;

  // ---- Scripting --------------------------------------------------------------

  void script_reset(BackendResult<VectorReset> result, Delay delay = {},
                    std::optional<wire::JoinTiming> phases = std::nullopt) {
    std::lock_guard lock(mutex_);
    resets_.push_back({std::move(result), delay, std::move(phases), {}});
  }
  // Answers of reset_subset once it is enabled (support_reset_subset).
  void script_reset_subset(BackendResult<VectorReset> result, Delay delay = {},
                           std::optional<wire::JoinTiming> phases = std::nullopt) {
    std::lock_guard lock(mutex_);
    reset_subsets_.push_back({std::move(result), delay, std::move(phases), {}});
  }
  void script_step(BackendResult<VectorStep> result, Delay delay = {},
                   std::optional<wire::JoinTiming> phases = std::nullopt) {
    std::lock_guard lock(mutex_);
    steps_.push_back({std::move(result), delay, std::move(phases), {}});
  }
  // A step that answers only once `until()` holds, after `delay`: an
  // overrun that outlasts its deadline however late the deadline's timer
  // runs on a loaded machine, when `until` waits for the overrun's warning.
  void script_step_until(BackendResult<VectorStep> result, Delay delay, std::function<bool()> until) {
    std::lock_guard lock(mutex_);
    steps_.push_back({std::move(result), delay, std::nullopt, std::move(until)});
  }
  void script_render(BackendResult<RenderFrame> result, Delay delay = {},
                     std::optional<wire::JoinTiming> phases = std::nullopt) {
    std::lock_guard lock(mutex_);
    renders_.push_back({std::move(result), delay, std::move(phases), {}});
  }
  void script_close(BackendResult<std::vector<EpisodeRecord>> result, Delay delay = {}) {
    std::lock_guard lock(mutex_);
    closes_.push_back({std::move(result), delay, std::nullopt, {}});
  }
  // Delay of every answer that comes from the defaults.
  void set_default_delay(Delay delay) {
    std::lock_guard lock(mutex_);
    default_delay_ = delay;
  }
  // Builders of the default reset and step answers (unset: the builders
  // below); called under the fake's lock with the recorded call.
  void set_default_reset(std::function<VectorReset(const ResetCall&)> make) {
    std::lock_guard lock(mutex_);
    make_reset_ = std::move(make);
  }
  void set_default_step(std::function<VectorStep(const StepCall&)> make) {
    std::lock_guard lock(mutex_);
    make_step_ = std::move(make);
  }
  // The frame of the default render answer (unset: no frame).
  void set_default_frame(RenderFrame frame) {
    std::lock_guard lock(mutex_);
    default_frame_ = std::move(frame);
  }
  // Reset, step and render each advance `clock` by `work` before answering,
  // as a backend whose work takes that long. `clock` must outlive the fake.
  void time_work_on(base::ManualClock& clock, std::chrono::nanoseconds work) {
    std::lock_guard lock(mutex_);
    work_clock_ = &clock;
    work_ = work;
  }
  // With support, reset_subset answers from its own script (default: the
  // reset default) instead of the VectorEnv refusal.
  void support_reset_subset(bool supported = true) {
    std::lock_guard lock(mutex_);
    reset_subset_supported_ = supported;
  }

  // ---- Result builders ----------------------------------------------------------

  // num_envs default observations, no infos.
  VectorReset default_reset() const;
  // num_envs default observations, rewards 0, flags false, no infos.
  VectorStep default_step() const;
  // A step whose lists have the given lengths (for count checks).
  VectorStep step_with_lengths(std::uint64_t observation_count, std::uint64_t reward_count,
                               std::uint64_t terminated_count, std::uint64_t truncated_count) const;
  // A full-length step with these per-lane rewards and flags.
  VectorStep step_with(std::vector<double> rewards, std::vector<bool> terminated,
                       std::vector<bool> truncated,
                       std::optional<wire::InfoMap> infos = std::nullopt) const;

  // ---- Recordings and counters ----------------------------------------------------

  std::vector<ResetCall> reset_calls() const { return locked_copy(reset_calls_); }
  std::vector<ResetCall> reset_subset_calls() const { return locked_copy(reset_subset_calls_); }
  std::vector<StepCall> step_calls() const { return locked_copy(step_calls_); }
  std::vector<RenderCall> render_calls() const { return locked_copy(render_calls_); }
  int close_calls() const { return locked_copy(close_calls_); }
  // Operations started (entered, whatever their outcome), of every kind.
  int total_calls() const { return locked_copy(total_calls_); }
  int in_flight() const { return locked_copy(in_flight_); }
  int max_concurrency() const { return locked_copy(max_in_flight_); }

  // ---- VectorEnv ------------------------------------------------------------------

  std::uint64_t num_envs() const override { return num_envs_; }
  const spaces::SpaceSpec& observation_space() const override { return observation_space_; }
  const spaces::SpaceSpec& action_space() const override { return action_space_; }
  wire::JoinTiming& phase_timings() override { return phases_; }

  asio::awaitable<BackendResult<VectorReset>> reset(std::vector<std::uint64_t> seeds,
                                                    std::optional<wire::InfoMap> options,
                                                    std::vector<std::int32_t> env_indices,
                                                    std::int64_t timeout_ms) override;
  asio::awaitable<BackendResult<VectorReset>> reset_subset(std::vector<std::int32_t> env_indices,
                                                           std::vector<std::uint64_t> seeds,
                                                           std::optional<wire::InfoMap> options,
                                                           std::int64_t timeout_ms) override;
  asio::awaitable<BackendResult<VectorStep>> step(std::vector<spaces::ValueTree> actions,
                                                  std::int64_t timeout_ms) override;
  asio::awaitable<BackendResult<RenderFrame>> render(std::optional<std::uint32_t> env_index,
                                                     std::int64_t timeout_ms) override;
  asio::awaitable<BackendResult<std::vector<EpisodeRecord>>> close() override;

 private:
  // Counts one operation in flight for as long as it lives, also when the
  // operation is cancelled in its delay.
  struct InFlight {
    explicit InFlight(FakeVectorEnv& env);
    ~InFlight();
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    FakeVectorEnv& env;
  };

  void do_work();
  std::vector<spaces::ValueTree> observations(std::uint64_t count) const;

  // Records the call (under the lock) and takes the next scripted entry, or
  // the default answer after the default delay.
  template <class T, class RecordAndDefault>
  Scripted<T> next(std::deque<Scripted<T>>& script, RecordAndDefault record_and_default);

  template <class T>
  asio::awaitable<BackendResult<T>> answer(Scripted<T> entry);

  template <class V>
  V locked_copy(const V& value) const {
    std::lock_guard lock(mutex_);
    return value;
  }

  const std::uint64_t num_envs_;
  const spaces::SpaceSpec observation_space_;
  const spaces::SpaceSpec action_space_;
  const spaces::ValueTree default_observation_;
  // Written by operations only, which never overlap; read by the adapters
  // between operations.
  wire::JoinTiming phases_;

  mutable std::mutex mutex_;  // guards everything below
  std::deque<Scripted<VectorReset>> resets_;
  std::deque<Scripted<VectorReset>> reset_subsets_;
  std::deque<Scripted<VectorStep>> steps_;
  std::deque<Scripted<RenderFrame>> renders_;
  std::deque<Scripted<std::vector<EpisodeRecord>>> closes_;
  Delay default_delay_{0};
  bool reset_subset_supported_ = false;
  std::function<VectorReset(const ResetCall&)> make_reset_;
  std::function<VectorStep(const StepCall&)> make_step_;
  RenderFrame default_frame_;
  base::ManualClock* work_clock_ = nullptr;
  std::chrono::nanoseconds work_{0};
  std::vector<ResetCall> reset_calls_;
  std::vector<ResetCall> reset_subset_calls_;
  std::vector<StepCall> step_calls_;
  std::vector<RenderCall> render_calls_;
  int close_calls_ = 0;
  int total_calls_ = 0;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
};

}  // namespace tavrel::env::testing
