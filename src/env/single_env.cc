// The single-lane adaptation of SingleEnv to VectorEnv.
#include "env/single_env.h"

#include <utility>

namespace tavrel::env {

asio::awaitable<BackendResult<VectorReset>> SingleLaneEnv::reset(
    std::vector<std::uint64_t> seeds, std::optional<wire::InfoMap> options,
    std::vector<std::int32_t> /*env_indices*/, std::int64_t timeout_ms) {
  std::optional<std::uint64_t> seed;
  // Seeds {7, 8} reset with 7; an empty list leaves the optional unset, which is not the same as
  // seed 0.
  if (!seeds.empty()) seed = seeds.front();
  auto single = co_await single_->reset(seed, std::move(options), timeout_ms);
  if (!single) co_return std::unexpected(std::move(single.error()));
  VectorReset result;
  result.infos = std::move(single->info);
  // Pushed only when present, so an absent observation shows as a count of 0 rather than as a
  // default value in lane 0. The episode id is treated alike.
  if (single->observation) result.observations.push_back(std::move(*single->observation));
  if (single->episode_id) result.episode_ids.push_back(std::move(*single->episode_id));
  co_return result;
}

asio::awaitable<BackendResult<VectorStep>> SingleLaneEnv::step(std::vector<spaces::ValueTree> actions,
                                                               std::int64_t timeout_ms) {
  std::optional<spaces::ValueTree> action;
  // The check matters because front() on an empty vector is undefined. The backend gets nullopt
  // and decides itself what a step without an action means.
  if (!actions.empty()) action.emplace(std::move(actions.front()));
  auto single = co_await single_->step(std::move(action), timeout_ms);
  if (!single) co_return std::unexpected(std::move(single.error()));
  VectorStep result;
  result.infos = std::move(single->info);
  if (single->observation) result.observations.push_back(std::move(*single->observation));
  // Filled even when the observation is missing: the result then has one reward and no
  // observations, and that difference is what the step adapter detects.
  result.rewards = {single->reward};
  result.terminated = {single->terminated};
  result.truncated = {single->truncated};
  co_return result;
}

asio::awaitable<BackendResult<RenderFrame>> SingleLaneEnv::render(
    std::optional<std::uint32_t> env_index, std::int64_t timeout_ms) {
  // The index is not compared with the single lane here; judging it is left to the backend.
  co_return co_await single_->render(env_index, timeout_ms);
}

asio::awaitable<BackendResult<std::vector<EpisodeRecord>>> SingleLaneEnv::close() {
  auto closed = co_await single_->close();
  if (!closed) co_return std::unexpected(std::move(closed.error()));
  // The single close reports success without a value, so an empty list stands for it.
  co_return std::vector<EpisodeRecord>{};
}

}  // namespace tavrel::env
