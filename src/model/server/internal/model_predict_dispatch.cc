// The predict kinds of the model Join stream, under the engine lock.
#include "model/server/internal/model_predict_dispatch.h"

#include <utility>

#include "model/server/predict_requests.h"
#include "wire/join_timing.h"

namespace tavrel::model {

namespace {

using PredictReplyKind = wire::model_pb::JoinResponse::Kind;

// Names the ModelError alternative explicitly, so a failed predict travels back as an ordinary
// reply and not as an exception.
PredictReplyKind predict_error_reply(const wire::ServiceError& error) {
  return PredictReplyKind(std::in_place_type<wire::model_pb::ModelError>, model_error_from(error));
}

// What every predict kind reads right after the engine call: the adapter
// time since the previous take and the held totals.
void record_after_model_call(ModelHandler& handler, DispatchTimings& timings) {
  // Must run with the engine lock held: the counter belongs to the shared handler, and another
  // request's call in between would mix its time into this one's.
  timings.adapter_ns = handler.take_counter();
  record_held_totals(timings, handler.held_totals());
}

}  // namespace

// The timings are written after suspensions, so the caller must keep them alive until the
// coroutine ends. They are filled stage by stage: a failed prepare returns before decode_ns is
// set, and a failed engine call before encode_ns is.
asio::awaitable<PredictReplyKind> dispatch_predict(wire::model_pb::PredictRequest request,
                                                   std::chrono::steady_clock::time_point arrival,
                                                   const DispatchContext& context, DispatchTimings& timings) {
  auto engine = context.engine;
  auto table = context.route_table;
  auto locking = engine->mutex.lock();
  base::AsyncMutexGuard held = co_await std::move(locking);
  // Measured from the arrival, so it covers the waits for predecessors and a permit as well as the
  // wait for the lock.
  timings.queue_ns = wire::elapsed_ns(arrival);
  const auto locked_at = std::chrono::steady_clock::now();

  auto preparing = prepare_predict(std::move(request), *table);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return predict_error_reply(prepared.error());
  timings.decode_ns = wire::elapsed_ns(locked_at);

  const auto model_at = std::chrono::steady_clock::now();
  auto predicting = engine->handler->predict(std::move(prepared->request));
  auto output = co_await std::move(predicting);
  timings.user_ns = wire::elapsed_ns(model_at);
  // Comes before the result is checked, so a failed engine call still reports its adapter time and
  // held totals.
  record_after_model_call(*engine->handler, timings);
  if (!output) co_return predict_error_reply(output.error());

  const auto encode_at = std::chrono::steady_clock::now();
  auto response = build_predict_response(std::move(*output), prepared->lanes, prepared->action_space,
                                         std::move(prepared->reply));
  if (!response) co_return predict_error_reply(response.error());
  timings.encode_ns = wire::elapsed_ns(encode_at);
  // Released once the response is built, so the next request can have the engine while this reply
  // is handed back; the early returns above leave the release to the guard.
  held.unlock();
  co_return std::move(*response);
}

asio::awaitable<PredictReplyKind> dispatch_grouped_predict(wire::model_pb::GroupedPredictRequest request,
                                                           std::chrono::steady_clock::time_point arrival,
                                                           const DispatchContext& context, DispatchTimings& timings) {
  auto engine = context.engine;
  auto table = context.route_table;
  auto locking = engine->mutex.lock();
  base::AsyncMutexGuard held = co_await std::move(locking);
  timings.queue_ns = wire::elapsed_ns(arrival);
  const auto locked_at = std::chrono::steady_clock::now();

  auto preparing = prepare_grouped_predict(std::move(request), *table);
  // There is no overall error to test here, unlike in the single predict: what preparation found
  // for the groups stays in groups.prepared until it is joined with the engine's results.
  PreparedGroups groups = co_await std::move(preparing);
  timings.decode_ns = wire::elapsed_ns(locked_at);

  // Also with no prepared group: the engine decides what an empty call is.
  const auto model_at = std::chrono::steady_clock::now();
  // Moves out only the engine's part; groups.prepared is a separate member and stays intact for
  // the assembly below.
  auto predicting = engine->handler->predict_grouped(std::move(groups.engine_requests));
  auto results = co_await std::move(predicting);
  timings.user_ns = wire::elapsed_ns(model_at);
  record_after_model_call(*engine->handler, timings);

  const auto encode_at = std::chrono::steady_clock::now();
  wire::model_pb::GroupedPredictResponse response;
  response.results = assemble_grouped_predict_response(std::move(groups.prepared), std::move(results));
  timings.encode_ns = wire::elapsed_ns(encode_at);
  held.unlock();
  co_return response;
}

}  // namespace tavrel::model
