// The example client's episode loop.
#include "cartpole_run.h"

#include <chrono>
#include <utility>
#include <vector>

#include "cartpole_env.h"

namespace tavrel::examples {

// The parameters live in the coroutine frame, so the caller may drop its own copies once the call
// is made. `out` is a plain pointer and must stay open until the coroutine finishes.
asio::awaitable<std::expected<CartPoleRunSummary, wire::ServiceError>> run_cartpole_episodes(
    wire::Endpoint endpoint, std::uint64_t episodes, bool shutdown_server, std::FILE* out) {
  auto connecting = env::RemoteEnv::connect(std::move(endpoint));
  std::expected<env::RemoteEnv, wire::ServiceError> connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  env::RemoteEnv remote = std::move(*connected);
  std::fprintf(out, "connected to %s: %s, %llu lanes, env id %s\n", remote.client().address().c_str(),
               remote.contract().id.c_str(), static_cast<unsigned long long>(remote.num_envs()),
               remote.env_id().c_str());

  // The clock starts after the connection is up, so connecting is left out of steps_per_second
  // while the reset below is counted.
  const auto start = std::chrono::steady_clock::now();
  auto resetting = remote.reset(std::nullopt, {}, {}, 0);
  std::expected<env::VectorReset, wire::ServiceError> reset = co_await std::move(resetting);
  if (!reset) co_return std::unexpected(std::move(reset.error()));
  std::vector<spaces::ValueTree> observations = std::move(reset->observations);

  CartPoleRunSummary summary;
  double returns = 0.0;
  // Progress is counted in finished episodes, not in step calls. With `episodes` at 0 the loop is
  // skipped and the run goes straight to the summary.
  while (summary.episodes < episodes) {
    std::vector<spaces::ValueTree> actions;
    actions.reserve(observations.size());
    // One action per observation, pushed in the same order, so action i answers lane i.
    for (const auto& observation : observations) actions.push_back(spaces::ValueTree::discrete(cartpole_policy(observation)));
    auto stepping = remote.step(std::move(actions), 0);
    std::expected<env::VectorStep, wire::ServiceError> step = co_await std::move(stepping);
    if (!step) co_return std::unexpected(std::move(step.error()));
    // One step call moves every lane, so it adds the lane count: 100 calls on 8 lanes make 800
    // steps. Lanes whose running episode never gets counted still add theirs.
    summary.steps += remote.num_envs();
    observations = std::move(step->observations);
    for (const env::EpisodeRecord& episode : step->completed_episodes) {
      // Several lanes can finish in one step. With 9 of 10 episodes counted and 3 finishing
      // together, the first becomes number 10 and the other two are neither printed nor added to
      // `returns`, so the mean divides by exactly what was summed.
      if (summary.episodes == episodes) break;
      ++summary.episodes;
      returns += episode.cumulative_reward;
      std::fprintf(out, "episode %3llu  lane %d  return %6.1f  length %4llu  %s\n",
                   static_cast<unsigned long long>(summary.episodes), episode.env_index, episode.cumulative_reward,
                   static_cast<unsigned long long>(episode.step_count),
                   episode.terminated ? "terminated" : "truncated");
    }
  }
  // Read before the shutdown or close below, so ending the session does not lower the reported
  // rate.
  summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Zero episodes would otherwise give 0.0 / 0.0, a NaN.
  summary.mean_return = summary.episodes ? returns / static_cast<double>(summary.episodes) : 0.0;

  const double steps_per_second = summary.seconds > 0 ? static_cast<double>(summary.steps) / summary.seconds : 0.0;
  std::fprintf(out, "%llu episodes, mean return %.1f, %llu steps in %.3f s: %.0f steps/s\n",
               static_cast<unsigned long long>(summary.episodes), summary.mean_return,
               static_cast<unsigned long long>(summary.steps), summary.seconds, steps_per_second);
  // An accepted shutdown closes the client too, so it takes the place of
  // the close; the server reports the cut episodes in its own log.
  if (shutdown_server) {
    auto stopping = remote.shutdown("cartpole client done");
    std::expected<bool, wire::ServiceError> accepted = co_await std::move(stopping);
    // A declined shutdown is not an error: it arrives as a value holding false, gets printed, and
    // the summary is still returned.
    if (!accepted) co_return std::unexpected(std::move(accepted.error()));
    std::fprintf(out, "server shutdown %s\n", *accepted ? "accepted" : "declined");
  } else {
    auto closing = remote.close();
    std::expected<std::vector<env::EpisodeRecord>, wire::ServiceError> closed = co_await std::move(closing);
    if (!closed) co_return std::unexpected(std::move(closed.error()));
  }
  co_return summary;
}

}  // namespace tavrel::examples
