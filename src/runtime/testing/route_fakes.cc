// Bodies of the route fakes.
#include "runtime/testing/route_fakes.h"

#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/caller_loop.h"
#include "base/shared_bytes.h"

namespace tavrel::runtime::testing {

wire::spaces_pb::SpaceValue tagged_value(std::string_view tag) {
  wire::spaces_pb::SpaceValue value;
  value.leaves.push_back(base::SharedBytes::copy_of(tag));
  return value;
}

// Checks the leaf count before reading leaf 0. A value tagged with an empty string also reads as
// "", so use non-empty tags where the difference matters.
std::string value_tag(const std::optional<wire::spaces_pb::SpaceValue>& value) {
  if (!value || value->leaves.size() != 1) return "";
  const auto bytes = value->leaves[0].span();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

wire::spaces_pb::MetaMap int_infos(std::string key, std::int64_t value) {
  wire::spaces_pb::MetaMap infos;
  infos.entries.emplace(std::move(key), wire::spaces_pb::MetaValue{.kind = value});
  return infos;
}

wire::env_pb::EpisodeMetadata completion_on(const wire::env_pb::StepRequest& request, std::uint32_t lane,
                                            bool terminated) {
  wire::env_pb::EpisodeMetadata record;
  // A lane beyond the request's ids gets an empty id instead of an out-of-range read: with two
  // ids, lane 2 yields "".
  record.episode_id = lane < request.episode_ids.size() ? request.episode_ids[lane] : "";
  record.env_index = lane;
  record.step_count = 7;
  record.cumulative_reward = 7.0;
  record.terminated = terminated;
  // Exactly one of the two flags is set, so a false `terminated` argument means the episode was
  // truncated.
  record.truncated = !terminated;
  record.start_timestamp_ns = 1'000'000'000;
  // The stamps are fixed and 250 ms apart: 1,250,000,000 - 1,000,000,000 ns.
  record.end_timestamp_ns = 1'250'000'000;
  return record;
}

// ---- FakeEnvEndpoint --------------------------------------------------------------

FakeEnvEndpoint::FakeEnvEndpoint(std::size_t lanes, base::ManualClock* clock) : lanes_(lanes), clock_(clock) {}

// Public and free of recording, so an on_step script can build the default reply from its own
// index and then change parts of it.
wire::env_pb::StepResponse FakeEnvEndpoint::plain_step(std::size_t step_index) const {
  wire::env_pb::StepResponse reply;
  reply.observation = tagged_value(fmt::format("step-{}", step_index));
  reply.rewards.assign(lanes_, 1.0);
  return reply;
}

// The wait comes before the clock moves, so a held call adds its time only once the latch lets it
// go. With latch_from 2, calls 0 and 1 pass and call 2 is the first to wait. Without a clock,
// `takes` has no effect.
asio::awaitable<void> FakeEnvEndpoint::pace(const CallPacing& pacing, std::size_t index) {
  if (pacing.latch && index >= pacing.latch_from) co_await pacing.latch->wait();
  if (clock_ && pacing.takes.count() != 0) clock_->advance_monotonic(pacing.takes);
}

EndpointCall<EnvReply<wire::env_pb::ResetResponse>> FakeEnvEndpoint::reset(wire::env_pb::ResetRequest request) {
  std::size_t index = 0;
  {
    // The index is read before the push and under one lock, so it equals the request's position in
    // resets(). The block must end before the co_await below: a std::mutex has to be unlocked by
    // the thread that locked it, and a coroutine may resume on another.
    std::lock_guard lock(mutex_);
    index = resets_.size();
    resets_.push_back(request);
  }
  // pace takes its pacing by reference and may suspend. This copy lives in the coroutine frame, so
  // the reference stays valid and later edits of reset_pacing do not touch a call already waiting.
  const CallPacing pacing = reset_pacing;
  co_await pace(pacing, index);
  if (on_reset) {
    // The script replaces the whole default reply, and its error becomes the call's error. It runs
    // unlocked and after recording, so it may call resets() and will find this request there.
    auto reply = on_reset(request, index);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return EnvReply<wire::env_pb::ResetResponse>{std::move(*reply), {}};
  }
  wire::env_pb::ResetResponse reply;
  reply.observation = tagged_value(fmt::format("reset-{}", index));
  reply.infos = int_infos("reset", static_cast<std::int64_t>(index));
  co_return EnvReply<wire::env_pb::ResetResponse>{std::move(reply), {}};
}

// Takes the same path as reset: record, pace, then script or default. A step held on the latch is
// therefore already visible in steps() while it waits.
EndpointCall<EnvReply<wire::env_pb::StepResponse>> FakeEnvEndpoint::step(wire::env_pb::StepRequest request) {
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    index = steps_.size();
    steps_.push_back(request);
  }
  const CallPacing pacing = step_pacing;
  co_await pace(pacing, index);
  if (on_step) {
    auto reply = on_step(request, index);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return EnvReply<wire::env_pb::StepResponse>{std::move(*reply), {}};
  }
  co_return EnvReply<wire::env_pb::StepResponse>{plain_step(index), {}};
}

// Ignores the timeout and succeeds on every call; repeated closes just raise the count.
EndpointCloseResult FakeEnvEndpoint::close(Duration) {
  {
    std::lock_guard lock(mutex_);
    ++closes_;
  }
  co_return std::expected<void, std::string>{};
}

std::vector<wire::env_pb::ResetRequest> FakeEnvEndpoint::resets() const {
  std::lock_guard lock(mutex_);
  return resets_;
}

std::vector<wire::env_pb::StepRequest> FakeEnvEndpoint::steps() const {
  std::lock_guard lock(mutex_);
  return steps_;
}

std::size_t FakeEnvEndpoint::closes() const {
  std::lock_guard lock(mutex_);
  return closes_;
}

// ---- FakeModelEndpoint ------------------------------------------------------------

std::size_t FakeModelEndpoint::record(const wire::model_pb::PredictRequest& request) {
  std::lock_guard lock(mutex_);
  predicts_.push_back(request);
  // Taken under the same lock as the push, so the first predict gets 0 and the index matches the
  // request's place in predicts().
  return predicts_.size() - 1;
}

std::expected<PredictReply, RuntimeError> FakeModelEndpoint::answer(const wire::model_pb::PredictRequest& request,
                                                                    std::size_t index) const {
  // Throwing outranks predict_error and ignores failing_predicts. The request has been recorded by
  // then, so a throwing predict still shows in predicts().
  if (predict_throws) throw std::runtime_error(*predict_throws);
  // With failing_predicts holding only 1, predict 0 answers, predict 1 fails and predict 2 answers
  // again. Indices do nothing while predict_error is unset.
  if (predict_error && (failing_predicts.empty() || failing_predicts.contains(index))) {
    return std::unexpected(*predict_error);
  }
  PredictReply reply;
  reply.response.context = request.context;
  // With tag "act" and frames 2, predict 3 answers "act-3-0" and "act-3-1"; frames 0 leaves the
  // action list empty.
  for (std::size_t k = 0; k < frames; ++k) reply.response.actions.push_back(tagged_value(fmt::format("{}-{}-{}", tag, index, k)));
  // Runs last, so the edit sees the echoed context and all the frames and can overwrite either.
  if (edit_reply) edit_reply(reply.response);
  return reply;
}

// Only the latch part of predict_pacing applies, since this fake holds no clock to advance. The
// reply is built after the wait, so script fields changed while a call is held do affect it.
EndpointCall<PredictReply> FakeModelEndpoint::predict(wire::model_pb::PredictRequest request) {
  const std::size_t index = record(request);
  const CallPacing pacing = predict_pacing;
  if (pacing.latch && index >= pacing.latch_from) co_await pacing.latch->wait();
  co_return answer(request, index);
}

std::expected<PredictReply, RuntimeError> FakeModelEndpoint::predict_inline(wire::model_pb::PredictRequest request) {
  const std::size_t index = record(request);
  {
    // The scope covers the sleep alone and ends before the reply is built, so an error or throw
    // from answer happens outside the blocking job.
    base::CallerLoop::BlockingJobScope job;
    std::this_thread::sleep_for(inline_job.value_or(std::chrono::milliseconds{0}));
  }
  return answer(request, index);
}

EndpointCall<void> FakeModelEndpoint::reset_adapter(wire::model_pb::ResetAdapterRequest request) {
  {
    std::lock_guard lock(mutex_);
    // Stored before the error check, so evictions() also lists requests that were answered with
    // reset_adapter_error.
    evictions_.push_back(request);
  }
  if (reset_adapter_error) co_return std::unexpected(*reset_adapter_error);
  co_return std::expected<void, RuntimeError>{};
}

EndpointCloseResult FakeModelEndpoint::release_adapter(wire::model_pb::ReleaseAdapterRequest request) {
  {
    std::lock_guard lock(mutex_);
    releases_.push_back(request);
  }
  co_return std::expected<void, std::string>{};
}

std::vector<wire::model_pb::PredictRequest> FakeModelEndpoint::predicts() const {
  std::lock_guard lock(mutex_);
  return predicts_;
}

std::vector<wire::model_pb::ResetAdapterRequest> FakeModelEndpoint::evictions() const {
  std::lock_guard lock(mutex_);
  return evictions_;
}

std::vector<wire::model_pb::ReleaseAdapterRequest> FakeModelEndpoint::releases() const {
  std::lock_guard lock(mutex_);
  return releases_;
}

// ---- RecordingHooks -----------------------------------------------------------

// Every override is a coroutine of its own that answers directly: a
// non-coroutine forwarding its by-value record to another coroutine trips a
// g++ 12 fault in the parameter's copy into the frame.
namespace {

HookError boom() { return HookError{"boom"}; }

}  // namespace

// Records the name even when the hook is about to fail. It locks mutex_ itself, so an override
// must release its own lock before calling it; that is why the events are stored in a closed block
// first.
bool RecordingHooks::note(const char* name) {
  std::lock_guard lock(mutex_);
  calls_.emplace_back(name);
  return !failing.contains(name);
}

HookResult<void> RecordingHooks::session_started(SessionStartedEvent) {
  if (!note("session_started")) co_return std::unexpected(boom());
  co_return std::expected<void, HookError>{};
}

HookResult<void> RecordingHooks::episode_started(EpisodeStartedEvent event) {
  {
    std::lock_guard lock(mutex_);
    // Stored before note decides the outcome, so started() includes events whose hook failed. The
    // event and its name go in under separate locks, so hooks running at the same time may appear
    // in a different order in calls().
    started_.push_back(event);
  }
  if (!note("episode_started")) co_return std::unexpected(boom());
  co_return std::expected<void, HookError>{};
}

HookResult<void> RecordingHooks::episode_completed(EpisodeCompletedEvent event) {
  {
    std::lock_guard lock(mutex_);
    completed_.push_back(event);
  }
  if (!note("episode_completed")) co_return std::unexpected(boom());
  co_return std::expected<void, HookError>{};
}

HookResult<void> RecordingHooks::action_received(ActionEvent event) {
  {
    std::lock_guard lock(mutex_);
    actions_.push_back(event);
  }
  if (!note("action_received")) co_return std::unexpected(boom());
  co_return std::expected<void, HookError>{};
}

// Only the name is recorded; actions() is filled by action_received. The action goes back
// unchanged, moved out of this coroutine's own copy of the event.
HookResult<TransformedValue> RecordingHooks::transform_action(ActionEvent event) {
  if (!note("transform_action")) co_return std::unexpected(boom());
  co_return std::move(event.action);
}

HookResult<void> RecordingHooks::step_completed(StepCompletedEvent event) {
  {
    std::lock_guard lock(mutex_);
    steps_.push_back(event);
  }
  if (!note("step_completed")) co_return std::unexpected(boom());
  co_return std::expected<void, HookError>{};
}

HookResult<void> RecordingHooks::observation_emitted(ObservationEvent event) {
  {
    std::lock_guard lock(mutex_);
    observations_.push_back(event);
  }
  if (!note("observation_emitted")) co_return std::unexpected(boom());
  co_return std::expected<void, HookError>{};
}

HookResult<TransformedValue> RecordingHooks::transform_observation(ObservationEvent event) {
  if (!note("transform_observation")) co_return std::unexpected(boom());
  // Checked after note, so a scripted failure wins over the override. The value is copied, not
  // moved, and so serves each later call too.
  if (observation_override) co_return *observation_override;
  co_return std::move(event.observation);
}

HookResult<void> RecordingHooks::session_ended(SessionEndedEvent event) {
  {
    std::lock_guard lock(mutex_);
    ended_.push_back(event);
  }
  if (!note("session_ended")) co_return std::unexpected(boom());
  co_return std::expected<void, HookError>{};
}

HookResult<void> RecordingHooks::on_telemetry(TelemetryEvent event) {
  {
    std::lock_guard lock(mutex_);
    telemetry_.push_back(event);
  }
  if (!note("on_telemetry")) co_return std::unexpected(boom());
  co_return std::expected<void, HookError>{};
}

HookResult<void> RecordingHooks::session_failed(SessionFailedEvent event) {
  {
    std::lock_guard lock(mutex_);
    failures_.push_back(event);
  }
  if (!note("session_failed")) co_return std::unexpected(boom());
  co_return std::expected<void, HookError>{};
}

HookResult<void> RecordingHooks::log(LogRecord record) {
  {
    std::lock_guard lock(mutex_);
    logs_.push_back(record);
  }
  if (!note("log")) co_return std::unexpected(boom());
  co_return std::expected<void, HookError>{};
}

// Each use defines one const getter. The return value is copied before the guard is destroyed, so
// the copy is made under the lock. The getter's name may differ from its list: step_records
// returns steps_.
#define TAVREL_RECORDED_LIST(name, member, type) \
  std::vector<type> RecordingHooks::name() const { \
    std::lock_guard lock(mutex_);                  \
    return member;                                 \
  }
TAVREL_RECORDED_LIST(calls, calls_, std::string)
TAVREL_RECORDED_LIST(started, started_, EpisodeStartedEvent)
TAVREL_RECORDED_LIST(completed, completed_, EpisodeCompletedEvent)
TAVREL_RECORDED_LIST(step_records, steps_, StepCompletedEvent)
TAVREL_RECORDED_LIST(observations, observations_, ObservationEvent)
TAVREL_RECORDED_LIST(actions, actions_, ActionEvent)
TAVREL_RECORDED_LIST(logs, logs_, LogRecord)
TAVREL_RECORDED_LIST(ended, ended_, SessionEndedEvent)
TAVREL_RECORDED_LIST(telemetry, telemetry_, TelemetryEvent)
TAVREL_RECORDED_LIST(failures, failures_, SessionFailedEvent)
#undef TAVREL_RECORDED_LIST

}  // namespace tavrel::runtime::testing
