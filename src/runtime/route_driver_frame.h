// RouteDriver: the frame of one drive_route call, shared by the loop
// (route_driver.cc), the predicts and replay buffer (route_replay.cc) and
// the episode boundaries (episode_boundaries.cc). Only those sources use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/cancel_signal.h"
#include "runtime/background_predict.h"
#include "runtime/guard_endpoint_call.h"
#include "runtime/hook_caller.h"
#include "runtime/route_context.h"
#include "runtime/route_driver.h"
#include "runtime/route_state.h"
#include "runtime/runtime_ended_episodes.h"
#include "runtime/runtime_error.h"
#include "runtime/telemetry_store.h"
#include "wire/env_pb.h"
#include "wire/model_pb.h"
#include "wire/spaces_pb.h"

namespace tavrel::runtime {

// What the next observation stage is built from, besides the current
// observation.
struct ObservationStage {
  bool after_step = false;  // the request kind: step_observation, else reset_observation
  bool from_reset = false;
  std::optional<wire::spaces_pb::MetaMap> infos;
};

template <class T>
using DriverResult = asio::awaitable<std::expected<T, RuntimeError>>;

class RouteDriver {
 public:
  RouteDriver(RouteContext& context, RouteState& route, TelemetryStore& store, base::CancelSignal cancel);
  // Pushes what is still deferred: no sample is lost to an early end.
  ~RouteDriver();
  RouteDriver(const RouteDriver&) = delete;
  RouteDriver& operator=(const RouteDriver&) = delete;

  DriverResult<RouteRunOutput> run();

 private:
  using Instant = std::chrono::steady_clock::time_point;

  // ---- route_driver.cc ----
  DriverResult<void> start();
  // True when the run's episodes are complete.
  DriverResult<bool> round();
  DriverResult<void> observation_stage(ObservationStage stage);
  // The observation stage when the hooks pass everything through: nothing
  // to await, so the round calls it without a coroutine of its own.
  void observation_stage_passed_through(bool after_step);
  // The action as the step sends it, after transform_action and
  // action_received (`snapshot` and `step` fill their records).
  DriverResult<std::optional<wire::spaces_pb::SpaceValue>> hooked_action(wire::spaces_pb::SpaceValue action,
                                                                         RouteSnapshot snapshot, std::int64_t step);
  DriverResult<RouteRunOutput> finish();

  // ---- route_replay.cc ----
  // Fills the empty replay buffer: from the outstanding background predict
  // when there is one, else in line. `step` is what a timeout, a
  // cancellation or a failure reports.
  DriverResult<void> predict_into_replay(std::int64_t step);
  DriverResult<void> predict_in_line(std::int64_t step);
  // True when the buffer would be filled by a predict that runs inline on
  // this thread (no background predict outstanding, an endpoint that
  // predicts inline): predict_inline_now() then does it without a
  // coroutine of its own.
  bool predicts_now() const;
  std::expected<void, RuntimeError> predict_inline_now(std::int64_t step);
  struct BackgroundSlot;
  DriverResult<void> consume_background_predict(BackgroundSlot slot, std::int64_t step);
  // The identity a predict request went out with, viewed.
  struct SentContext {
    bool present = false;
    std::string_view session_id;
    std::string_view env_id;
    std::string_view request_id;
  };
  static SentContext sent_context(const std::optional<wire::model_pb::AdapterContext>& context);
  // The identity check, the reply's telemetry, the actions check, then
  // the frames appended to the buffer.
  std::expected<void, RuntimeError> accept_reply(PredictReply reply, std::chrono::nanoseconds elapsed,
                                                 std::uint64_t request_bytes, const SentContext& sent);
  // Starts a background predict from the pending request when the
  // allowance, the slot, the buffer and the owned endpoint all allow it.
  void spawn_background_predict();

  // ---- episode_boundaries.cc ----
  // The next observation stage, or nullopt when the run's episodes are
  // complete.
  DriverResult<std::optional<ObservationStage>> handle_episode_boundaries(wire::env_pb::StepResponse& reply,
                                                                          bool starts_pending);
  // Resets the lanes the completed records name (all lanes when as many as
  // the route has) and yields the reset reply's infos.
  DriverResult<std::optional<wire::spaces_pb::MetaMap>> reset_finished_lanes(
      const std::vector<wire::env_pb::EpisodeMetadata>& completed);
  asio::awaitable<void> evict_adapter_state(const std::vector<wire::env_pb::EpisodeMetadata>& completed);
  asio::awaitable<void> report_completed(const wire::env_pb::EpisodeMetadata& record);

  // ---- shared ----
  // The reset of the lanes `lane_indices` (all lanes when `env_indices` is
  // empty) with `episode_ids`, guarded, measured, its observation made
  // current. `step` is what its timeout or cancellation reports.
  DriverResult<wire::env_pb::ResetResponse> send_reset(std::vector<std::string> episode_ids,
                                                       std::vector<std::uint64_t> seeds,
                                                       std::vector<std::uint32_t> env_indices, std::int64_t step);
  GuardErrors guard_errors(RouteOperation operation, Duration timeout, std::int64_t step) const;
  Instant now() const { return route_.clock().monotonic_now(); }
  std::chrono::nanoseconds since(Instant start) const;
  // The round's samples are kept here and pushed while the next call is in
  // flight (flush_telemetry, the `in_flight` work of its guard), so the
  // store's lock and bookkeeping stay off the path from a reply to the
  // next request; finish() and the destructor push the rest. A reply's
  // record is kept as it came and only turned into samples then, too.
  // Replies and the runner's own samples feed different entries, so
  // pushing the replies' samples first keeps each entry's order.
  void push_runner_sample(std::string_view op, Instant start);
  void defer_round_telemetry(std::string_view op, std::string_view component, std::chrono::nanoseconds elapsed,
                             const RoundTiming& timing, std::uint64_t request_bytes, std::uint64_t response_bytes);
  void flush_telemetry();
  bool environment_led() const;

  struct BackgroundSlot {
    BackgroundPredictTask task;
    std::uint64_t request_bytes = 0;
    std::optional<wire::model_pb::AdapterContext> context;
  };

  RouteContext& context_;
  const RuntimeSessionSpec& spec_;
  RouteState& route_;
  TelemetryStore& store_;
  struct DeferredRound {
    std::string_view op;
    std::string_view component;
    std::chrono::nanoseconds elapsed;
    RoundTiming timing;
    std::uint64_t request_bytes = 0;
    std::uint64_t response_bytes = 0;
  };
  std::vector<DeferredRound> deferred_rounds_;
  std::vector<TelemetrySample> deferred_samples_;
  base::CancelSignal cancel_;
  HookCaller hooks_;
  HookContext hook_context_;

  std::uint64_t reset_counter_ = 0;
  wire::model_pb::PredictRequest pending_predict_;
  std::deque<wire::spaces_pb::SpaceValue> replay_;
  bool stale_ = false;
  // At most one background predict; dropped unconsumed with the driver,
  // which lets the task run out.
  std::optional<BackgroundSlot> background_;
  asio::any_io_executor executor_;
  // Lane -> the id of the episode the environment starts there at the next
  // step.
  std::map<std::size_t, std::string> pending_starts_;
  // Episodes the driver truncated whose end the environment still owes.
  RuntimeEndedEpisodes runtime_ended_;
  // The latest reset or step observation, until an observation stage takes
  // it into the next predict request.
  std::optional<wire::spaces_pb::SpaceValue> current_observation_;
  // The coroutines that run this route's guarded calls; the pool closes
  // when the driver goes (its only owner), a call it dropped still
  // running to its end.
  std::shared_ptr<GuardCallRunners> call_runners_ = GuardCallRunners::make();
  Instant round_start_{};
  // How long the latest reset call took.
  std::chrono::nanoseconds last_reset_elapsed_{0};
};

// An infos map as the hook records carry it: an empty map counts as absent.
std::optional<wire::spaces_pb::MetaMap> non_empty_infos(std::optional<wire::spaces_pb::MetaMap> infos);

}  // namespace tavrel::runtime
