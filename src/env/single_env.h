// SingleEnv: the narrower backend interface of one environment, and the
// single-lane adaptation that serves it as a one-lane VectorEnv.
//
// Same conventions as VectorEnv (vector_env.h): asynchronous operations that
// never overlap on one backend, failures as spaces::SpaceError values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "env/vector_env.h"

namespace tavrel::env {

struct SingleReset {
  std::optional<wire::InfoMap> info;
  std::optional<spaces::ValueTree> observation;
  std::optional<std::string> episode_id;
};

struct SingleStep {
  std::optional<wire::InfoMap> info;
  std::optional<spaces::ValueTree> observation;
  double reward = 0.0;
  bool terminated = false;
  bool truncated = false;
};

class SingleEnv {
 public:
  virtual ~SingleEnv() = default;

  virtual const spaces::SpaceSpec& observation_space() const = 0;
  virtual const spaces::SpaceSpec& action_space() const = 0;
  // As VectorEnv::phase_timings.
  virtual wire::JoinTiming& phase_timings() = 0;

  virtual asio::awaitable<BackendResult<SingleReset>> reset(std::optional<std::uint64_t> seed,
                                                            std::optional<wire::InfoMap> options,
                                                            std::int64_t timeout_ms) = 0;
  virtual asio::awaitable<BackendResult<SingleStep>> step(std::optional<spaces::ValueTree> action,
                                                          std::int64_t timeout_ms) = 0;
  virtual asio::awaitable<BackendResult<RenderFrame>> render(std::optional<std::uint32_t> env_index,
                                                             std::int64_t timeout_ms) = 0;
  virtual asio::awaitable<BackendResult<void>> close() = 0;
};

// A SingleEnv answering as a VectorEnv of one lane. It owns the single
// backend; spaces and phase timings are the single backend's own.
//   reset: the first seed (none when `seeds` is empty; further seeds are
//     ignored), the options and the timeout; env_indices is ignored. The
//     observation and episode id become one-entry lists, or empty lists when
//     the single reset gave none.
//   step: the first action (none for an empty list; further actions are
//     dropped); rewards, terminated and truncated become one-entry lists,
//     completed_episodes and episode_ids stay empty. A missing observation
//     gives an empty list, which the step adapter reports as a count
//     mismatch: it is not a failure here.
//   render: forwarded unchanged. close: the single close, then no final
//     episodes. reset_subset: the default refusal of VectorEnv.
// A failure of the single backend is returned unchanged.
class SingleLaneEnv final : public VectorEnv {
 public:
  // `single` must not be null.
  explicit SingleLaneEnv(std::unique_ptr<SingleEnv> single) : single_(std::move(single)) {}

  std::uint64_t num_envs() const override { return 1; }
  const spaces::SpaceSpec& observation_space() const override { return single_->observation_space(); }
  const spaces::SpaceSpec& action_space() const override { return single_->action_space(); }
  wire::JoinTiming& phase_timings() override { return single_->phase_timings(); }

  asio::awaitable<BackendResult<VectorReset>> reset(std::vector<std::uint64_t> seeds,
                                                    std::optional<wire::InfoMap> options,
                                                    std::vector<std::int32_t> env_indices,
                                                    std::int64_t timeout_ms) override;
  asio::awaitable<BackendResult<VectorStep>> step(std::vector<spaces::ValueTree> actions,
                                                  std::int64_t timeout_ms) override;
  asio::awaitable<BackendResult<RenderFrame>> render(std::optional<std::uint32_t> env_index,
                                                     std::int64_t timeout_ms) override;
  asio::awaitable<BackendResult<std::vector<EpisodeRecord>>> close() override;

  SingleEnv& single() { return *single_; }

 private:
  std::unique_ptr<SingleEnv> single_;
};

}  // namespace tavrel::env
