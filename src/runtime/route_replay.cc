// The driver's predicts: the in-line predict, the background predict
// started ahead of need and consumed when the buffer runs dry, the checks
// a reply must pass, and the replay buffer they fill.
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/caller_loop.h"
#include "base/log.h"
#include "runtime/background_predict.h"
#include "runtime/route_driver_frame.h"
#include "runtime/runtime_log_targets.h"
#include "runtime/telemetry_sample.h"

namespace tavrel::runtime {

DriverResult<void> RouteDriver::predict_into_replay(std::int64_t step) {
  if (background_) {
    BackgroundSlot slot = std::move(*background_);
    background_.reset();
    auto consuming = consume_background_predict(std::move(slot), step);
    co_return co_await std::move(consuming);
  }
  auto predicting = predict_in_line(step);
  co_return co_await std::move(predicting);
}

bool RouteDriver::predicts_now() const { return !background_ && context_.model->predicts_inline(); }

std::expected<void, RuntimeError> RouteDriver::predict_inline_now(std::int64_t step) {
  stale_ = false;
  wire::model_pb::PredictRequest request = std::exchange(pending_predict_, {});
  // The route's own session and environment ids are the ones the request
  // carries (the route built it); only its request id needs keeping.
  const bool has_context = request.context.has_value();
  const std::string request_id = has_context ? request.context->request_id : std::string();
  const SentContext sent{
      .present = has_context, .session_id = route_.session_id(), .env_id = route_.env_id(), .request_id = request_id};
  const std::uint64_t request_bytes = wire::model_pb::predict_request_encoded_len(request);

  const Instant start = now();
  // Nothing can wake a guard before such a predict ends, so the guard
  // would only be a task around it: the call always wins, unless its job
  // ran past the deadline.
  const auto started = std::chrono::steady_clock::now();
  auto reply = context_.model->predict_inline(std::move(request));
  const auto deadline = deadline_after(started, spec_.model_predict_timeout);
  if (deadline && base::CallerLoop::inline_job_overran(started, *deadline)) {
    return std::unexpected(guard_errors(RouteOperation::ModelPredict, spec_.model_predict_timeout, step).timed_out());
  }
  if (!reply) return std::unexpected(std::move(reply.error()));
  return accept_reply(std::move(*reply), since(start), request_bytes, sent);
}

DriverResult<void> RouteDriver::predict_in_line(std::int64_t step) {
  if (context_.model->predicts_inline()) co_return predict_inline_now(step);
  stale_ = false;
  wire::model_pb::PredictRequest request = std::exchange(pending_predict_, {});
  const std::optional<wire::model_pb::AdapterContext> sent = request.context;
  const std::uint64_t request_bytes = wire::model_pb::predict_request_encoded_len(request);

  const Instant start = now();
  auto call = guard_endpoint_call(context_.model->predict(std::move(request)), spec_.model_predict_timeout, cancel_,
                                  guard_errors(RouteOperation::ModelPredict, spec_.model_predict_timeout, step),
                                  context_.model, {}, call_runners_.get());
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return accept_reply(std::move(*reply), since(start), request_bytes, sent_context(sent));
}

DriverResult<void> RouteDriver::consume_background_predict(BackgroundSlot slot, std::int64_t step) {
  // The wait is measured, not the task: the part of the predict that the
  // environment steps did not hide.
  const Instant start = now();
  auto call = guard_endpoint_call(
      await_background_predict(std::move(slot.task), route_.model_component_id()), spec_.model_predict_timeout, cancel_,
      guard_errors(RouteOperation::ModelPredict, spec_.model_predict_timeout, step), nullptr, {}, call_runners_.get());
  auto waited = co_await std::move(call);
  // A wait that timed out or was cancelled leaves the task running on its
  // own, the endpoint with it.
  if (!waited) co_return std::unexpected(std::move(waited.error()));
  const std::chrono::nanoseconds elapsed = since(start);
  context_.owned_model = std::move(waited->endpoint);

  if (stale_) {
    // Planned from an observation of an episode that has ended since.
    if (!waited->result) {
      TAVREL_WARN(kDriverLogTarget, "stale prefetch predict failed; re-planning from the current observation",
                  TAVREL_FIELD("error", waited->result.error().message()));
    } else {
      defer_round_telemetry(kOpModelPredict, kComponentModel, elapsed, waited->result->timing, slot.request_bytes,
                            wire::model_pb::predict_response_encoded_len(waited->result->response));
    }
    stale_ = false;
    auto predicting = predict_in_line(step);
    co_return co_await std::move(predicting);
  }
  stale_ = false;
  if (!waited->result) co_return std::unexpected(std::move(waited->result.error()));
  co_return accept_reply(std::move(*waited->result), elapsed, slot.request_bytes, sent_context(slot.context));
}

RouteDriver::SentContext RouteDriver::sent_context(const std::optional<wire::model_pb::AdapterContext>& context) {
  if (!context) return {};
  return SentContext{
      .present = true, .session_id = context->session_id, .env_id = context->env_id, .request_id = context->request_id};
}

std::expected<void, RuntimeError> RouteDriver::accept_reply(PredictReply reply, std::chrono::nanoseconds elapsed,
                                                            std::uint64_t request_bytes, const SentContext& sent) {
  const std::optional<wire::model_pb::AdapterContext>& got = reply.response.context;
  const bool same =
      sent.present == got.has_value() && (!got || (sent.session_id == got->session_id && sent.env_id == got->env_id &&
                                                   sent.request_id == got->request_id));
  if (!same) {
    return std::unexpected(RuntimeError{RuntimeError::MismatchedRouteIdentity{
        .component = route_.model_component_id(),
        .request_id = std::string(sent.request_id),
    }});
  }
  // Measured before the actions are looked at: a reply without any still
  // cost its round trip.
  defer_round_telemetry(kOpModelPredict, kComponentModel, elapsed, reply.timing, request_bytes,
                        wire::model_pb::predict_response_encoded_len(reply.response));
  // The round sends the front frame, so a reply without one cannot go on.
  if (reply.response.actions.empty()) {
    return std::unexpected(RuntimeError{RuntimeError::Protocol{
        fmt::format("model endpoint {} returned a predict response with no actions", route_.model_component_id())}});
  }
  for (auto& frame : reply.response.actions) replay_.push_back(std::move(frame));
  return {};
}

void RouteDriver::spawn_background_predict() {
  const std::uint32_t allowance = context_.background_predict_allowance;
  if (allowance == 0 || background_ || replay_.size() > allowance || !context_.owned_model) return;
  std::shared_ptr<ModelEndpoint> endpoint = std::move(context_.owned_model);
  context_.owned_model.reset();
  wire::model_pb::PredictRequest request = pending_predict_;
  std::optional<wire::model_pb::AdapterContext> sent = request.context;
  const std::uint64_t request_bytes = wire::model_pb::predict_request_encoded_len(request);
  background_.emplace(BackgroundSlot{
      .task = BackgroundPredictTask::spawn(executor_, background_predict_task(std::move(endpoint), std::move(request))),
      .request_bytes = request_bytes,
      .context = std::move(sent),
  });
}

}  // namespace tavrel::runtime
