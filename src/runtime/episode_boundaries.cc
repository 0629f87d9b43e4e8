// What the driver does after each step at the ends and starts of episodes:
// lanes the environment restarted itself, the runtime's own truncations,
// the record and report of every completed episode, the eviction of their
// adapter state, the end of the run and the driver's own resets.
#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "runtime/episode_end.h"
#include "runtime/lane_seeds.h"
#include "runtime/route_driver_frame.h"
#include "runtime/runtime_log_targets.h"

namespace tavrel::runtime {

DriverResult<std::optional<ObservationStage>> RouteDriver::handle_episode_boundaries(wire::env_pb::StepResponse& reply,
                                                                                     bool starts_pending) {
  // The environment began the pending episodes with this step: their ids
  // went out in its request.
  if (starts_pending) {
    std::vector<std::string> ids = overlay_lane_ids(route_.lane_episode_ids(), pending_starts_);
    pending_starts_.clear();
    auto starting = emit_episode_started(hooks_, route_, route_.refresh_lane_episodes(ids));
    co_await std::move(starting);
  }

  // The environment reports an episode the driver truncated once the reset
  // after it cut that episode short: it was counted when it was truncated.
  std::vector<wire::env_pb::EpisodeMetadata> completed = std::move(reply.completed_episodes);
  std::erase_if(completed, [this](const wire::env_pb::EpisodeMetadata& record) {
    return runtime_ended_.take_report(record.episode_id);
  });
  std::vector<wire::env_pb::EpisodeMetadata> truncated = collect_runtime_truncations(spec_, route_, completed);
  for (auto& record : truncated) {
    runtime_ended_.remember(record.episode_id);
    completed.push_back(std::move(record));
  }

  for (const auto& record : completed) {
    auto reporting = report_completed(record);
    co_await std::move(reporting);
  }
  if (!completed.empty()) {
    auto evicting = evict_adapter_state(completed);
    co_await std::move(evicting);
    // The rest of a chunk belongs to the episode that ended.
    replay_.clear();
    stale_ = true;
  }
  if (environment_led()) {
    for (const auto& record : completed) {
      if (!pending_starts_.contains(record.env_index)) pending_starts_.emplace(record.env_index, new_episode_id());
    }
  }

  // Every record of this step is counted, reported and kept before the
  // test, so the count may pass max_episodes.
  if (spec_.max_episodes && static_cast<std::uint64_t>(route_.completed_count()) >= *spec_.max_episodes) {
    co_return std::optional<ObservationStage>{};
  }

  ObservationStage next{.after_step = true, .from_reset = false, .infos = std::nullopt};
  if (environment_led()) {
    if (starts_pending) next.infos = std::move(reply.infos);
    co_return next;
  }
  if (completed.empty()) co_return next;

  auto resetting = reset_finished_lanes(completed);
  auto infos = co_await std::move(resetting);
  if (!infos) co_return std::unexpected(std::move(infos.error()));
  co_return ObservationStage{.after_step = false, .from_reset = true, .infos = std::move(*infos)};
}

asio::awaitable<void> RouteDriver::report_completed(const wire::env_pb::EpisodeMetadata& record) {
  const std::optional<EpisodeRecord> known = route_.record_completed_episode(record.episode_id);
  // The seed the driver sent for the episode; the record's own seed field
  // is the environment's view and is not used.
  const std::optional<std::uint64_t> seed = route_.lookup_episode_seed(record.episode_id);
  const std::int64_t duration_ms = episode_duration_ms(record.start_timestamp_ns, record.end_timestamp_ns);
  const std::int32_t env_index = clamp_env_index(record.env_index);
  if (spec_.max_episodes) {
    route_.push_completed_episode(CompletedEpisode{
        .seed = seed,
        .ordinal = known ? known->ordinal : 0,
        .steps = record.step_count,
        .cumulative_reward = record.cumulative_reward,
        .duration_ms = duration_ms,
        .env_index = env_index,
        .terminated = record.terminated,
        .truncated = record.truncated,
        .success = episode_success(record.final_info),
    });
  }
  auto reporting = hooks_.episode_completed(EpisodeCompletedEvent{
      .seed = seed,
      .context = hook_context_,
      .episode_id = record.episode_id,
      .label = known ? known->label : std::string(),
      .ordinal = known ? known->ordinal : 0,
      .steps = record.step_count < 0 ? 0 : static_cast<std::uint64_t>(record.step_count),
      .cumulative_reward = record.cumulative_reward,
      .duration_ms = static_cast<std::uint64_t>(duration_ms),
      .final_info = record.final_info,
      .env_index = env_index,
      .terminated = record.terminated,
      .truncated = record.truncated,
  });
  co_await std::move(reporting);
}

asio::awaitable<void> RouteDriver::evict_adapter_state(const std::vector<wire::env_pb::EpisodeMetadata>& completed) {
  // The lanes' current ids, which the model knows, whatever id the
  // environment reported.
  const std::vector<std::string> lane_ids = route_.lane_episode_ids();
  std::vector<std::string> evicted;
  for (const auto& record : completed) {
    if (record.env_index < lane_ids.size() && !lane_ids[record.env_index].empty()) {
      evicted.push_back(lane_ids[record.env_index]);
    }
  }
  if (evicted.empty()) co_return;
  auto request = route_.build_reset_adapter_request(std::move(evicted));
  // No deadline and no token: the eviction is awaited to its end.
  auto evict = hold_while_running(context_.model, context_.model->reset_adapter(std::move(request)));
  auto done = co_await std::move(evict);
  if (!done) {
    TAVREL_WARN(kDriverLogTarget, fmt::format("model reset_adapter (evict) failed: {}", done.error().message()));
  }
}

DriverResult<std::optional<wire::spaces_pb::MetaMap>> RouteDriver::reset_finished_lanes(
    const std::vector<wire::env_pb::EpisodeMetadata>& completed) {
  ++reset_counter_;
  std::vector<std::uint32_t> finished;
  for (const auto& record : completed) finished.push_back(record.env_index);
  std::sort(finished.begin(), finished.end());
  finished.erase(std::unique(finished.begin(), finished.end()), finished.end());

  // Under the modes the driver resets in, a checked spec has one lane, so
  // this is the whole route unless the environment reported completions on
  // lanes it does not have.
  const bool all_lanes = finished.size() == spec_.num_envs;
  std::vector<std::uint64_t> seed_lanes;
  if (all_lanes) {
    for (std::uint64_t i = 0; i < spec_.num_envs; ++i) seed_lanes.push_back(i);
  } else {
    seed_lanes.assign(finished.begin(), finished.end());
  }
  std::vector<std::string> ids = new_episode_ids(seed_lanes.size());
  std::vector<std::uint64_t> seeds = reset_seeds(spec_, route_, reset_counter_, seed_lanes);

  auto resetting = send_reset(ids, std::move(seeds), all_lanes ? std::vector<std::uint32_t>{} : finished,
                              route_.route_snapshot().steps);
  auto reply = co_await std::move(resetting);
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  std::vector<StartedEpisode> started;
  if (all_lanes) {
    started = route_.begin_batch_episodes(ids, /*follow_up=*/true);
  } else {
    std::vector<std::string> lane_ids = route_.lane_episode_ids();
    for (std::size_t i = 0; i < finished.size(); ++i) {
      if (finished[i] < lane_ids.size()) lane_ids[finished[i]] = ids[i];
    }
    started = route_.refresh_lane_episodes(lane_ids);
  }
  auto starting = emit_episode_started(hooks_, route_, std::move(started));
  co_await std::move(starting);
  co_return std::move(reply->infos);
}

}  // namespace tavrel::runtime
