// The route driver loop: the start, the observation stage, the round and
// the end of a completed run.
#include "runtime/route_driver.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "runtime/lane_seeds.h"
#include "runtime/route_driver_frame.h"
#include "runtime/route_shutdown.h"
#include "runtime/telemetry_sample.h"

namespace tavrel::runtime {

namespace {

// Negative counts become 0. A plain cast would turn -1 into 2^64 - 1 in the hook records.
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }
// The same clamp for lane indices: -1 becomes lane 0.
std::uint32_t lane_number(std::int32_t v) { return v < 0 ? 0 : static_cast<std::uint32_t>(v); }

// A failed environment call reports the step of the call that failed.
RuntimeError with_call_step(RuntimeError error, std::int64_t step) {
  // Only this kind of error is given the step here; other kinds pass through unchanged. The step
  // passed to guard_errors is the same one.
  if (auto* failed = error.as<RuntimeError::EnvironmentFailed>()) failed->step = step;
  return error;
}

}  // namespace

// Makes an empty map and an absent one look alike, so a hook record has either no infos or at
// least one entry.
std::optional<wire::spaces_pb::MetaMap> non_empty_infos(std::optional<wire::spaces_pb::MetaMap> infos) {
  if (infos && infos->entries.empty()) return std::nullopt;
  return infos;
}

// Announces the episodes one after another, waiting for each hook before the next. The list is
// taken by value and lives in this coroutine, so its texts can be moved into the events; hooks and
// route are references and must outlive the call.
asio::awaitable<void> emit_episode_started(HookCaller& hooks, const RouteState& route,
                                           std::vector<StartedEpisode> started) {
  for (StartedEpisode& episode : started) {
    // Initializers run in the order written: the seed is looked up by episode id before the id is
    // moved into the event.
    EpisodeStartedEvent event{
        .seed = route.lookup_episode_seed(episode.episode_id),
        .context = route.hook_context(),
        .episode_id = std::move(episode.episode_id),
        .label = std::move(episode.label),
        .ordinal = episode.ordinal,
        .lane = episode.lane,
        .follow_up = episode.follow_up,
    };
    auto call = hooks.episode_started(std::move(event));
    co_await std::move(call);
  }
}

// The driver lives in this coroutine's frame, so it outlasts the run it is awaiting. When the run
// ends, with a result or an error, its destructor passes on telemetry that is still buffered; the
// store must therefore outlive this call.
asio::awaitable<std::expected<RouteRunOutput, RuntimeError>> drive_route(RouteContext& context, RouteState& route,
                                                                         TelemetryStore& store,
                                                                         base::CancelSignal cancel) {
  RouteDriver driver(context, route, store, std::move(cancel));
  auto running = driver.run();
  co_return co_await std::move(running);
}

RouteDriver::RouteDriver(RouteContext& context, RouteState& route, TelemetryStore& store, base::CancelSignal cancel)
    : context_(context),
      spec_(context.spec),
      route_(route),
      store_(store),
      cancel_(std::move(cancel)),
      hooks_(context.hooks),
      hook_context_(route.hook_context()) {
  // Room for the usual load, so that recording a sample in a round rarely allocates. These are not
  // limits; the vectors grow when more arrives.
  deferred_rounds_.reserve(4);
  deferred_samples_.reserve(64);  // two replies' and a round's runner samples
}

// Starts once, then repeats rounds until one reports true, then finishes. An error from start or a
// round is returned at once without finish, so the shutdown and the session_ended record there
// belong to completed runs only.
DriverResult<RouteRunOutput> RouteDriver::run() {
  // The executor can be read only from inside a running coroutine, so the constructor could not
  // have set it.
  executor_ = co_await asio::this_coro::executor;
  auto starting = start();
  if (auto started = co_await std::move(starting); !started) co_return std::unexpected(std::move(started.error()));
  for (;;) {
    auto rounding = round();
    auto done = co_await std::move(rounding);
    if (!done) co_return std::unexpected(std::move(done.error()));
    if (*done) {
      auto finishing = finish();
      co_return co_await std::move(finishing);
    }
  }
}

// Gathers what a guarded call needs to word its errors. A model predict is charged to the model
// component; other operations, such as reset and step, are charged to the environment.
GuardErrors RouteDriver::guard_errors(RouteOperation operation, Duration timeout, std::int64_t step) const {
  const bool model = operation == RouteOperation::ModelPredict;
  return GuardErrors{
      .route = route_.env_id(),
      .component = model ? route_.model_component_id() : route_.env_component_id(),
      .cancel_reason = context_.cancel_reason,
      .timeout = timeout,
      .operation = operation,
      .step = step,
  };
}

// The elapsed time is unsigned but the duration is signed. Capping it at the largest signed value
// keeps a huge reading from turning into a negative duration.
std::chrono::nanoseconds RouteDriver::since(Instant start) const {
  const std::uint64_t ns = base::elapsed_ns_between(start, now());
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(ns, kMax)));
}

// Measures from start to now and buffers the sample; the store is not touched until
// flush_telemetry.
void RouteDriver::push_runner_sample(std::string_view op, Instant start) {
  const double ms = nanos_to_ms(base::elapsed_ns_between(start, now()));
  deferred_samples_.push_back(
      TelemetrySample{.op = op, .component = kComponentRunner, .value = ms, .phase = kPhaseRpcTotal});
}

// Keeps the raw figures of one endpoint reply. They are expanded into samples in flush_telemetry,
// so the path right after a reply does no more than append one entry.
void RouteDriver::defer_round_telemetry(std::string_view op, std::string_view component,
                                        std::chrono::nanoseconds elapsed, const RoundTiming& timing,
                                        std::uint64_t request_bytes, std::uint64_t response_bytes) {
  deferred_rounds_.push_back(DeferredRound{.op = op,
                                           .component = component,
                                           .elapsed = elapsed,
                                           .timing = timing,
                                           .request_bytes = request_bytes,
                                           .response_bytes = response_bytes});
}

// Moves both buffers into the store, replies first and runner samples second. The replies are
// expanded at the tail of deferred_samples_ to reuse its storage. With 3 runner samples and
// replies that expand to 5, the buffer grows to 8, the last 5 are pushed, it shrinks back to 3,
// and those are pushed. Both buffers end empty, so flushing again adds no sample twice.
void RouteDriver::flush_telemetry() {
  if (!deferred_rounds_.empty()) {
    const std::size_t runner_samples = deferred_samples_.size();
    for (const DeferredRound& round : deferred_rounds_) {
      append_round_telemetry(deferred_samples_, round.op, round.component, round.elapsed, round.timing,
                             round.request_bytes, round.response_bytes);
    }
    deferred_rounds_.clear();
    push_telemetry(store_, std::span<const TelemetrySample>(deferred_samples_).subspan(runner_samples));
    deferred_samples_.resize(runner_samples);
  }
  push_telemetry(store_, deferred_samples_);
  deferred_samples_.clear();
}

// Covers runs that stop early: an error leaves without passing through finish, and the samples
// gathered until then still reach the store.
RouteDriver::~RouteDriver() { flush_telemetry(); }

// True for the two modes in which the environment restarts finished lanes itself, NEXT_STEP and
// SAME_STEP; any other mode value gives false.
bool RouteDriver::environment_led() const {
  const auto mode = static_cast<wire::core_pb::WireAutoresetMode>(spec_.env_contract.autoreset_mode);
  return mode == wire::core_pb::WireAutoresetMode::NEXT_STEP || mode == wire::core_pb::WireAutoresetMode::SAME_STEP;
}

// Sends one reset under the guard. On success the observation is left in current_observation_ for
// the next observation stage, and the response is returned without it. The duration stays in
// last_reset_elapsed_ for the caller.
DriverResult<wire::env_pb::ResetResponse> RouteDriver::send_reset(std::vector<std::string> episode_ids,
                                                                  std::vector<std::uint64_t> seeds,
                                                                  std::vector<std::uint32_t> env_indices,
                                                                  std::int64_t step) {
  // Comes before the ids are moved into the request below. It also means the seeds are known by
  // the time emit_episode_started looks them up.
  route_.remember_episode_seeds(episode_ids, seeds);
  wire::env_pb::ResetRequest request;
  // Seeds stay below 2^63 when derived; explicit ones travel bit for bit.
  request.seeds.assign(seeds.begin(), seeds.end());
  request.timeout_ms = timeout_ms(spec_.env_reset_timeout);
  request.env_indices = std::move(env_indices);
  request.episode_ids = std::move(episode_ids);
  // Measured here because the request is moved into the call below.
  const std::uint64_t request_bytes = wire::env_pb::reset_request_encoded_len(request);

  const Instant start = now();
  // The guard receives the time limit, the cancel signal, the shared endpoint and a callback that
  // flushes buffered telemetry, so flushing can be fitted around the call.
  auto call = guard_endpoint_call(
      context_.env->reset(std::move(request)), spec_.env_reset_timeout, cancel_,
      guard_errors(RouteOperation::EnvReset, spec_.env_reset_timeout, step), context_.env,
      [this] { flush_telemetry(); }, call_runners_.get());
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(with_call_step(std::move(reply.error()), step));
  last_reset_elapsed_ = since(start);
  // The response size is taken while the observation is still in it; after the move below it would
  // come out too small.
  defer_round_telemetry(kOpEnvReset, kComponentEnv, last_reset_elapsed_, reply->timing, request_bytes,
                        wire::env_pb::reset_response_encoded_len(reply->response));
  current_observation_ = std::move(reply->response.observation);
  // A moved-from optional still counts as holding a value, so it is cleared explicitly to make the
  // returned response have no observation.
  reply->response.observation.reset();
  co_return std::move(reply->response);
}

// Brings the route to its first pending predict: session_started, a reset of the whole batch, a
// log record, episode_started for the new episodes, then the observation stage. The order matters
// to hooks, which hear of the session before its episodes and of an episode before its first
// observation. A failed reset returns before any episode is begun.
DriverResult<void> RouteDriver::start() {
  auto announce = hooks_.session_started(SessionStartedEvent{.context = hook_context_, .route_id = spec_.env_id});
  co_await std::move(announce);

  const std::size_t lanes = static_cast<std::size_t>(spec_.num_envs);
  std::vector<std::uint64_t> lane_indices(lanes);
  // Lane indices 0 to lanes - 1: four lanes give 0, 1, 2, 3, and a seed is asked for each.
  std::iota(lane_indices.begin(), lane_indices.end(), std::uint64_t{0});
  std::vector<std::string> ids = new_episode_ids(lanes);
  std::vector<std::uint64_t> seeds = reset_seeds(spec_, route_, reset_counter_, lane_indices);

  // The ids are copied, since they are needed again for the log text and the new episodes. The
  // list of lane indices stays empty here, and the step is 0 because nothing has been stepped yet.
  auto resetting = send_reset(ids, std::move(seeds), {}, 0);
  auto reply = co_await std::move(resetting);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const double ms = nanos_to_ms(static_cast<std::uint64_t>(last_reset_elapsed_.count()));

  auto logging = hooks_.log(LogRecord{
      .context = hook_context_,
      .message = fmt::format("env reset complete in {:.0f}ms ({} episode(s) ready)", ms, ids.size()),
      .source = "runtime",
      .level = 1,
  });
  co_await std::move(logging);
  // The episodes are begun in the route state only now that the reset has succeeded.
  auto starting = emit_episode_started(hooks_, route_, route_.begin_batch_episodes(ids, /*follow_up=*/false));
  co_await std::move(starting);
  auto observing =
      observation_stage(ObservationStage{.after_step = false, .from_reset = true, .infos = std::move(reply->infos)});
  co_return co_await std::move(observing);
}

// The short form of observation_stage for hooks that pass everything through. It does not suspend,
// and it leaves the same state behind: pending_predict_ filled and current_observation_ empty.
void RouteDriver::observation_stage_passed_through(bool after_step) {
  // The transform would hand the observation back as it is, and nothing
  // would see the record: only the transform's (empty) time is kept.
  pending_predict_ = route_.build_predict_request(std::exchange(current_observation_, std::nullopt), after_step);
  push_runner_sample(kOpRunnerTransformObservation, now());
}

// Turns current_observation_ into pending_predict_, letting the hooks change the observation and
// then see the result. A failing transform ends the stage with its error before pending_predict_
// is replaced.
DriverResult<void> RouteDriver::observation_stage(ObservationStage stage) {
  if (hooks_.passes_through()) {
    observation_stage_passed_through(stage.after_step);
    co_return std::expected<void, RuntimeError>{};
  }
  // The exchange leaves current_observation_ empty, so the same observation cannot be used for two
  // predicts.
  wire::model_pb::PredictRequest request =
      route_.build_predict_request(std::exchange(current_observation_, std::nullopt), stage.after_step);
  RouteSnapshot snapshot = route_.route_snapshot();
  // Both observation fields start as the same value. The transform's result replaces observation,
  // while raw_observation keeps what the environment sent. The lane count is capped at the largest
  // 32-bit value instead of wrapping round.
  ObservationEvent event{
      .context = hook_context_,
      .episode_id = std::move(snapshot.episode_id),
      .label = std::move(snapshot.label),
      .episode_ids = std::move(snapshot.episode_ids),
      .labels = std::move(snapshot.labels),
      .observation = request.observation,
      .raw_observation = request.observation,
      .observation_space = context_.observation_space,
      .steps = non_negative(snapshot.steps),
      .infos = non_empty_infos(std::move(stage.infos)),
      .lane_index = lane_number(snapshot.lane_index),
      .num_envs = static_cast<std::uint32_t>(std::min<std::uint64_t>(spec_.num_envs, 0xFFFFFFFFu)),
      .from_reset = stage.from_reset,
  };

  const Instant start = now();
  // The event is passed without a move because it is needed again for observation_emitted.
  auto transforming = hooks_.transform_observation(event);
  auto transformed = co_await std::move(transforming);
  push_runner_sample(kOpRunnerTransformObservation, start);
  if (!transformed) co_return std::unexpected(std::move(transformed.error()));
  // Copied into the event first and moved into the request second; the other order would give the
  // hooks a moved-from value.
  event.observation = *transformed;
  request.observation = std::move(*transformed);

  auto emitting = hooks_.observation_emitted(std::move(event));
  co_await std::move(emitting);
  pending_predict_ = std::move(request);
  co_return std::expected<void, RuntimeError>{};
}

// Runs the model's action through the transform, reports it with action_received and returns the
// action to send. Hooks therefore see the action as it goes out, next to the raw one. A failing
// transform means that neither the report nor the step takes place.
DriverResult<std::optional<wire::spaces_pb::SpaceValue>> RouteDriver::hooked_action(wire::spaces_pb::SpaceValue action,
                                                                                    RouteSnapshot snapshot,
                                                                                    std::int64_t step) {
  // The action is copied into the first field and moved into raw_action after it. Initializers run
  // in the order written, so the copy is made while the value is still intact.
  ActionEvent event{
      .context = hook_context_,
      .episode_id = std::move(snapshot.episode_id),
      .label = std::move(snapshot.label),
      .episode_ids = std::move(snapshot.episode_ids),
      .labels = std::move(snapshot.labels),
      .action = action,
      .raw_action = std::move(action),
      .action_space = context_.action_space,
      .runtime_step = non_negative(step),
      .lane_index = lane_number(snapshot.lane_index),
  };
  const Instant transform_start = now();
  auto transforming = hooks_.transform_action(event);
  auto transformed = co_await std::move(transforming);
  push_runner_sample(kOpRunnerTransformAction, transform_start);
  if (!transformed) co_return std::unexpected(std::move(transformed.error()));
  event.action = std::move(*transformed);
  // Copied out before the event, which holds the action, is moved into the hook call.
  std::optional<wire::spaces_pb::SpaceValue> sent = event.action;
  auto receiving = hooks_.action_received(std::move(event));
  co_await std::move(receiving);
  co_return sent;
}

// One step of all lanes: take an action, predicting first if none is left, step the environment,
// settle the episode boundaries and prepare the next predict. Returns true when the run is
// complete and false when another round should follow. The first round relies on start having left
// a pending predict.
DriverResult<bool> RouteDriver::round() {
  round_start_ = now();
  // Checked before anything is predicted or sent. The error carries the steps already taken, so a
  // signal triggered before the first round reports step 0.
  if (cancel_.is_triggered()) {
    co_return std::unexpected(RuntimeError{RuntimeError::RouteCancelled{
        .route = route_.env_id(), .reason = context_.cancel_reason, .step = route_.first_lane_steps()}});
  }
  // The lanes' texts go only into hook records.
  RouteSnapshot snapshot;
  if (hooks_.passes_through()) {
    snapshot.steps = route_.first_lane_steps();
  } else {
    snapshot = route_.route_snapshot();
  }
  // The number of the step about to be taken, counted from 1: with 4 steps done it is 5, and a
  // failure of the call below reports 5.
  const std::int64_t step = snapshot.steps + 1;

  // A predict is needed only when the buffered actions have run out. If one predict leaves 3
  // actions, the next three rounds use them up. A successful fill must leave at least one, because
  // front() is read right after.
  if (replay_.empty()) {
    // Two ways to fill the buffer: directly, without suspending this coroutine, or by awaiting the
    // predict. Errors from either end the round.
    if (predicts_now()) {
      if (auto filled = predict_inline_now(snapshot.steps); !filled)
        co_return std::unexpected(std::move(filled.error()));
    } else {
      auto predicting = predict_into_replay(snapshot.steps);
      if (auto filled = co_await std::move(predicting); !filled) {
        co_return std::unexpected(std::move(filled.error()));
      }
    }
  }
  wire::spaces_pb::SpaceValue action = std::move(replay_.front());
  replay_.pop_front();

  wire::env_pb::StepRequest request;
  if (hooks_.passes_through()) {
    // As for the observation: the action goes out as the model gave it.
    push_runner_sample(kOpRunnerTransformAction, now());
    request.action = std::move(action);
  } else {
    // The snapshot can be given away here: its step count has already gone into step.
    auto acting = hooked_action(std::move(action), std::move(snapshot), step);
    auto acted = co_await std::move(acting);
    if (!acted) co_return std::unexpected(std::move(acted.error()));
    request.action = std::move(*acted);
  }
  // The ids of pending starts are laid over the lanes' current ones, so a lane that begins a new
  // episode at this step is sent under the new id.
  request.episode_ids = overlay_lane_ids(route_.lane_episode_ids(), pending_starts_);
  request.timeout_ms = timeout_ms(spec_.env_step_timeout);
  const std::uint64_t request_bytes = wire::env_pb::encoded_len(request);

  const Instant start = now();
  auto call = guard_endpoint_call(
      context_.env->step(std::move(request)), spec_.env_step_timeout, cancel_,
      guard_errors(RouteOperation::EnvStep, spec_.env_step_timeout, step), context_.env, [this] { flush_telemetry(); },
      call_runners_.get());
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(with_call_step(std::move(reply.error()), step));
  defer_round_telemetry(kOpEnvStep, kComponentEnv, since(start), reply->timing, request_bytes,
                        wire::env_pb::encoded_len(reply->response));

  wire::env_pb::StepResponse& response = reply->response;
  // Taken out after the response size has been recorded, and cleared for the same reason as in
  // send_reset.
  current_observation_ = std::move(response.observation);
  response.observation.reset();
  // Recorded before the snapshot below, so that step_completed describes the route with this
  // step's rewards included.
  route_.record_round_rewards(response.rewards);

  // The step's infos go to exactly one record: the observation record when
  // lanes start new episodes at this step, else this one.
  const bool starts_pending = !pending_starts_.empty();
  // The whole record is skipped when no hook would see it, which saves the snapshot. The infos are
  // copied, not moved, because the response is still needed for the episode boundaries.
  if (!hooks_.passes_through()) {
    RouteSnapshot after = route_.route_snapshot();
    auto completing = hooks_.step_completed(StepCompletedEvent{
        .context = hook_context_,
        .episode_id = std::move(after.episode_id),
        .label = std::move(after.label),
        .rewards = response.rewards,
        .steps = non_negative(after.steps),
        .infos = starts_pending ? std::nullopt : non_empty_infos(response.infos),
        .lane_index = lane_number(after.lane_index),
    });
    co_await std::move(completing);
  }

  auto bounding = handle_episode_boundaries(response, starts_pending);
  auto next = co_await std::move(bounding);
  // Three outcomes: an error ends the run, an empty result means it is complete, and a stage
  // describes the observation that the next predict will use.
  if (!next) co_return std::unexpected(std::move(next.error()));
  if (!*next) co_return true;
  if (hooks_.passes_through()) {
    observation_stage_passed_through((*next)->after_step);
  } else {
    auto observing = observation_stage(std::move(**next));
    if (auto observed = co_await std::move(observing); !observed) {
      co_return std::unexpected(std::move(observed.error()));
    }
  }
  // Follows the observation stage, which has just set pending_predict_ for the coming predict.
  spawn_background_predict();
  push_runner_sample(kOpRunnerRound, round_start_);
  co_return false;
}

// Closes a completed run: release and shut down the endpoints, flush and snapshot the telemetry,
// report session_ended, then hand over the results. It runs once, after the round that returned
// true.
DriverResult<RouteRunOutput> RouteDriver::finish() {
  // The last round returned before recording its own duration, so it is added here, from the same
  // round_start_. The time up to this point is counted.
  push_runner_sample(kOpRunnerRound, round_start_);
  const std::string reason(kCompletedRunReason);
  auto release = build_release_adapter_request(route_, reason);
  auto shutting =
      shutdown_route(std::move(release), RouteShutdownTargets{spec_, *context_.env, *context_.model}, route_, reason);
  co_await std::move(shutting);
  // Must come before the snapshot, which is read from the store; samples still in the buffers,
  // such as the last round's, would be missing from it.
  flush_telemetry();
  TelemetrySnapshot telemetry = whole_run_snapshot(store_);
  auto ending = hooks_.session_ended(SessionEndedEvent{.context = hook_context_,
                                                       .reason = reason,
                                                       .round_count = route_.round_count(),
                                                       .completed_count = route_.completed_count()});
  co_await std::move(ending);
  // The telemetry was captured before session_ended, so time spent in that hook is not in it. The
  // counts are read before take_completed hands the episodes over, since initializers run in the
  // order written.
  co_return RouteRunOutput{
      .session_id = route_.session_id(),
      .env_id = route_.env_id(),
      .round_count = route_.round_count(),
      .completed_count = route_.completed_count(),
      .episodes = route_.take_completed(),
      .telemetry = std::move(telemetry),
  };
}

}  // namespace tavrel::runtime
