// Fakes for driving a route in tests: an environment and a model endpoint
// whose replies and failures are scripted, each call optionally held on a
// latch or made to take time on a manual clock, and hooks that record every
// call and fail on demand.
//
// Threads: the driver calls the endpoints from a strand of its own, so
// every recorded list is guarded; read them after the run has ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/cancel_signal.h"
#include "base/clock.h"
#include "runtime/noop_hooks.h"
#include "runtime/route_endpoints.h"
#include "runtime/runtime_error.h"
#include "wire/env_pb.h"
#include "wire/model_pb.h"
#include "wire/spaces_pb.h"

namespace tavrel::runtime::testing {

// A space value of one leaf holding `tag`, so tests can tell values apart.
wire::spaces_pb::SpaceValue tagged_value(std::string_view tag);
// The tag of a value made by tagged_value ("" for anything else).
std::string value_tag(const std::optional<wire::spaces_pb::SpaceValue>& value);

// An infos map with one integer entry.
wire::spaces_pb::MetaMap int_infos(std::string key, std::int64_t value);

// The environment's record of an episode ending on `lane`, under the id the
// step request gave that lane.
wire::env_pb::EpisodeMetadata completion_on(const wire::env_pb::StepRequest& request, std::uint32_t lane,
                                            bool terminated = true);

// How a call ends when it is not answered at once.
struct CallPacing {
  // Added to `clock`'s monotonic reading before the reply (when set).
  std::chrono::nanoseconds takes{0};
  // When set, the call waits until it fires (or it is dropped), from the
  // call numbered `latch_from` (from 0) on.
  std::optional<base::CancelSignal> latch;
  std::size_t latch_from = 0;
};

class FakeEnvEndpoint final : public EnvEndpoint {
 public:
  using StepScript = std::function<std::expected<wire::env_pb::StepResponse, RuntimeError>(
      const wire::env_pb::StepRequest& request, std::size_t step_index)>;
  using ResetScript = std::function<std::expected<wire::env_pb::ResetResponse, RuntimeError>(
      const wire::env_pb::ResetRequest& request, std::size_t reset_index)>;

  explicit FakeEnvEndpoint(std::size_t lanes, base::ManualClock* clock = nullptr);

  // Defaults: a reset answers observation "reset-{n}" and infos {"reset": n};
  // a step answers observation "step-{n}", reward 1.0 per lane, no infos
  // and no completion (n counting from 0).
  ResetScript on_reset;
  StepScript on_step;
  CallPacing reset_pacing;
  CallPacing step_pacing;

  EndpointCall<EnvReply<wire::env_pb::ResetResponse>> reset(wire::env_pb::ResetRequest request) override;
  EndpointCall<EnvReply<wire::env_pb::StepResponse>> step(wire::env_pb::StepRequest request) override;
  EndpointCloseResult close(Duration timeout) override;

  std::vector<wire::env_pb::ResetRequest> resets() const;
  std::vector<wire::env_pb::StepRequest> steps() const;
  std::size_t closes() const;

  wire::env_pb::StepResponse plain_step(std::size_t step_index) const;

 private:
  asio::awaitable<void> pace(const CallPacing& pacing, std::size_t index);

  std::size_t lanes_;
  base::ManualClock* clock_;
  mutable std::mutex mutex_;
  std::vector<wire::env_pb::ResetRequest> resets_;
  std::vector<wire::env_pb::StepRequest> steps_;
  std::size_t closes_ = 0;
};

class FakeModelEndpoint final : public ModelEndpoint {
 public:
  // Each predict answers `frames` frames "{tag}-{n}-{k}" (n the predict's
  // number from 0, k the frame), echoing the request's context.
  std::size_t frames = 1;
  std::string tag = "act";
  std::optional<RuntimeError> predict_error;
  // The predicts numbered (from 0) here fail with predict_error; empty:
  // every predict does when it is set.
  std::set<std::size_t> failing_predicts;
  // When set, a predict throws std::runtime_error with this text, as a
  // broken endpoint would.
  std::optional<std::string> predict_throws;
  // Applied to every reply before it is returned.
  std::function<void(wire::model_pb::PredictResponse&)> edit_reply;
  std::optional<RuntimeError> reset_adapter_error;
  CallPacing predict_pacing;
  // When set, the endpoint predicts inline (predicts_inline is true): each
  // predict_inline is a blocking job of this length on the calling thread,
  // then the reply predict would give (predict_pacing does not apply).
  std::optional<std::chrono::milliseconds> inline_job;

  EndpointCall<PredictReply> predict(wire::model_pb::PredictRequest request) override;
  bool predicts_inline() const override { return inline_job.has_value(); }
  std::expected<PredictReply, RuntimeError> predict_inline(wire::model_pb::PredictRequest request) override;
  EndpointCall<void> reset_adapter(wire::model_pb::ResetAdapterRequest request) override;
  EndpointCloseResult release_adapter(wire::model_pb::ReleaseAdapterRequest request) override;

  std::vector<wire::model_pb::PredictRequest> predicts() const;
  std::vector<wire::model_pb::ResetAdapterRequest> evictions() const;
  std::vector<wire::model_pb::ReleaseAdapterRequest> releases() const;

 private:
  std::size_t record(const wire::model_pb::PredictRequest& request);
  std::expected<PredictReply, RuntimeError> answer(const wire::model_pb::PredictRequest& request,
                                                   std::size_t index) const;

  mutable std::mutex mutex_;
  std::vector<wire::model_pb::PredictRequest> predicts_;
  std::vector<wire::model_pb::ResetAdapterRequest> evictions_;
  std::vector<wire::model_pb::ReleaseAdapterRequest> releases_;
};

// Records the name of every hook call in order and the records of the
// ones tests look into; fails the hooks named in `failing` with "boom".
class RecordingHooks final : public NoopHooks {
 public:
  std::set<std::string> failing;
  // When set, transform_observation answers this instead of its input.
  std::optional<TransformedValue> observation_override;

  HookResult<void> session_started(SessionStartedEvent event) override;
  HookResult<void> episode_started(EpisodeStartedEvent event) override;
  HookResult<void> episode_completed(EpisodeCompletedEvent event) override;
  HookResult<void> action_received(ActionEvent event) override;
  HookResult<TransformedValue> transform_action(ActionEvent event) override;
  HookResult<void> step_completed(StepCompletedEvent event) override;
  HookResult<void> observation_emitted(ObservationEvent event) override;
  HookResult<TransformedValue> transform_observation(ObservationEvent event) override;
  HookResult<void> session_ended(SessionEndedEvent event) override;
  HookResult<void> on_telemetry(TelemetryEvent event) override;
  HookResult<void> session_failed(SessionFailedEvent event) override;
  HookResult<void> log(LogRecord record) override;

  std::vector<std::string> calls() const;
  std::vector<EpisodeStartedEvent> started() const;
  std::vector<EpisodeCompletedEvent> completed() const;
  std::vector<StepCompletedEvent> step_records() const;
  std::vector<ObservationEvent> observations() const;
  std::vector<ActionEvent> actions() const;
  std::vector<LogRecord> logs() const;
  std::vector<SessionEndedEvent> ended() const;
  std::vector<TelemetryEvent> telemetry() const;
  std::vector<SessionFailedEvent> failures() const;

 private:
  // Records the call; false when it is to fail.
  bool note(const char* name);

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<EpisodeStartedEvent> started_;
  std::vector<EpisodeCompletedEvent> completed_;
  std::vector<StepCompletedEvent> steps_;
  std::vector<ObservationEvent> observations_;
  std::vector<ActionEvent> actions_;
  std::vector<LogRecord> logs_;
  std::vector<SessionEndedEvent> ended_;
  std::vector<TelemetryEvent> telemetry_;
  std::vector<SessionFailedEvent> failures_;
};

}  // namespace tavrel::runtime::testing
