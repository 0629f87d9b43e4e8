// The dispatch of one model Join request, and the four kinds that manage
// routes: resolve_adapter, release_adapter, reset_adapter and close.
#include "model/server/internal/model_request_dispatch.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "model/engine/route_held_bytes.h"
#include "model/model_log_targets.h"
#include "model/server/internal/model_join_reply.h"
#include "model/server/internal/model_predict_dispatch.h"
#include "wire/contract_conversion.h"

namespace tavrel::model {

namespace {

namespace pb = wire::model_pb;
using ReplyKind = pb::JoinResponse::Kind;

constexpr std::string_view kResolveWithoutContext = "resolve_adapter missing adapter context";
constexpr std::string_view kResolveEmptyEnvId = "resolve_adapter env_id is empty";
constexpr std::string_view kResolveWithoutSpec = "resolve_adapter missing env_spec";
constexpr std::string_view kResolveWithoutActionSpace =
    "env EnvSpec has no action_space; a model worker cannot encode actions without it";
constexpr std::string_view kReleaseWithoutEnvId = "release_adapter missing env_id";
constexpr std::string_view kResetWithoutEnvId = "reset_adapter missing env_id";

ReplyKind error_reply(pb::ModelError error) { return ReplyKind(std::in_place_type<pb::ModelError>, std::move(error)); }

ReplyKind request_error_reply(std::string_view text) { return error_reply(request_error(std::string(text))); }

// Past the route bound: a retry once routes are released may succeed.
pb::ModelError route_limit_error(std::string text) {
  pb::ModelError error;
  error.code = static_cast<std::int32_t>(pb::ModelErrorCode::MODEL_ERROR_CODE_BUSY);
  error.message = std::move(text);
  error.is_recoverable = true;
  return error;
}

ReplyKind unknown_kind_reply() {
  pb::ModelError error;
  error.code = static_cast<std::int32_t>(pb::ModelErrorCode::MODEL_ERROR_CODE_UNSUPPORTED);
  error.message = std::string(kUnknownJoinKind);
  // A newer client may simply retry without the arm this build lacks.
  error.is_recoverable = true;
  return error_reply(std::move(error));
}

std::optional<std::string> routed_env_id(const std::optional<pb::AdapterContext>& context) {
  if (!context) return std::nullopt;
  return context_env_id(*context);
}

asio::awaitable<ReplyKind> dispatch_resolve(pb::ResolveAdapterRequest request, const DispatchContext& context) {
  if (!request.context) co_return request_error_reply(kResolveWithoutContext);
  auto env_id = context_env_id(*request.context);
  if (!env_id) co_return request_error_reply(kResolveEmptyEnvId);
  if (!request.env_spec) co_return request_error_reply(kResolveWithoutSpec);

  std::optional<std::string> pinned;
  if (!request.selected_workflow_edition.empty()) {
    if (auto checked = check_route_edition(request.selected_workflow_edition); !checked) {
      co_return request_error_reply(checked.error());
    }
    TAVREL_DEBUG(kServerLogTarget, "model adapter pinned to runtime-selected edition", TAVREL_FIELD("env_id", *env_id),
                 TAVREL_FIELD("selected_workflow_edition", request.selected_workflow_edition));
    pinned = std::move(request.selected_workflow_edition);
  }

  auto converted = wire::env_spec_from_wire(std::move(*request.env_spec));
  if (!converted) co_return request_error_reply(converted.error().message());
  if (!converted->action_space) co_return request_error_reply(kResolveWithoutActionSpace);
  // Room in the table first: past its bounds the engine does no work.
  auto table = context.route_table;
  auto admitting = table->admit(*env_id, contract_held_bytes(*converted));
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return error_reply(route_limit_error(std::move(admitted.error())));
  // One conversion per resolve, shared by the table and every predict; its
  // bytes count for as long as it is held.
  auto route_spec = held_route_spec(std::move(*converted), std::move(admitted->spec_bytes));

  if (auto routes = context.adapter_routes) {
    auto pending = routes->resolve_adapter(*env_id, *route_spec, request.execution_horizon);
    auto resolved = co_await std::move(pending);
    // The table keeps whatever it had: a refused re-resolve must not lose
    // the route an earlier resolve set up.
    if (!resolved) {
      // The served route past the byte bound is answered as the table's
      // own bounds are.
      if (is_route_bytes_refusal(resolved.error())) {
        co_return error_reply(route_limit_error(resolved.error().as<wire::ServiceModelError>()->message));
      }
      co_return error_reply(model_error_from(resolved.error()));
    }
  }

  if (context.stream_routes) context.stream_routes->record(*env_id, route_spec);
  auto inserting = table->insert(std::move(*env_id), ModelRouteEntry{std::move(pinned), std::move(route_spec)},
                                 std::move(admitted->slot));
  co_await std::move(inserting);
  co_return pb::ResolveAdapterResponse{};
}

asio::awaitable<ReplyKind> dispatch_release(pb::ReleaseAdapterRequest request, const DispatchContext& context) {
  auto env_id = routed_env_id(request.context);
  if (!env_id) co_return request_error_reply(kReleaseWithoutEnvId);

  // Forgotten before the engine is asked: should the engine release fail,
  // predicts for the id fail as unresolved instead of reaching a route in
  // an unknown state.
  if (context.stream_routes) context.stream_routes->forget(*env_id);
  auto table = context.route_table;
  auto erasing = table->erase(*env_id);
  co_await std::move(erasing);

  if (auto routes = context.adapter_routes) {
    auto pending = routes->release_adapter(std::move(*env_id));
    auto released = co_await std::move(pending);
    if (!released) co_return request_error_reply(released.error().message());
  }
  co_return pb::ReleaseAdapterResponse{};
}

asio::awaitable<ReplyKind> dispatch_reset(pb::ResetAdapterRequest request, const DispatchContext& context) {
  auto env_id = routed_env_id(request.context);
  if (!env_id) co_return request_error_reply(kResetWithoutEnvId);

  // The table is not consulted: the engine decides what an id it never
  // resolved means.
  auto engine = context.engine;
  auto guard = co_await engine->mutex.lock();
  auto pending = engine->handler->on_episode_end(std::move(*env_id), std::move(request.episode_ids));
  auto ended = co_await std::move(pending);
  guard.unlock();
  if (!ended) co_return error_reply(model_error_from(ended.error()));
  co_return pb::ResetAdapterResponse{};
}

asio::awaitable<ReplyKind> dispatch_close(const DispatchContext& context) {
  // Only the routes this stream resolved: other clients' routes are theirs
  // to release.
  if (!context.stream_routes) co_return pb::CloseParticipantResponse{};
  std::vector<StreamRoute> routes = context.stream_routes->take_all();
  for (std::size_t i = 0; i < routes.size(); ++i) {
    auto releasing = release_stream_route(*context.route_table, context.adapter_routes, routes[i]);
    auto released = co_await std::move(releasing);
    if (!released) {
      // The failed route and those not reached stay the stream's, so its
      // end tries them again.
      for (std::size_t left = i; left < routes.size(); ++left) {
        context.stream_routes->record(std::move(routes[left].first), std::move(routes[left].second));
      }
      co_return error_reply(model_error_from(released.error()));
    }
  }
  co_return pb::CloseParticipantResponse{};
}

}  // namespace

DispatchContext stream_dispatch_context(const DispatchContext& server, const asio::any_io_executor& executor) {
  DispatchContext stream = server;
  stream.stream_routes = std::make_shared<StreamRoutes>(executor, server.route_table, server.adapter_routes);
  return stream;
}

asio::awaitable<pb::JoinResponse> dispatch_model_request(pb::JoinRequest request,
                                                         std::chrono::steady_clock::time_point arrival,
                                                         std::uint32_t in_flight, DispatchContext context) {
  std::string request_id = request.request_id;
  const auto start = std::chrono::steady_clock::now();
  DispatchTimings timings;
  timings.in_flight = in_flight;

  ReplyKind kind;
  if (auto* resolve = std::get_if<pb::ResolveAdapterRequest>(&request.kind)) {
    auto pending = dispatch_resolve(std::move(*resolve), context);
    kind = co_await std::move(pending);
  } else if (auto* predict = std::get_if<pb::PredictRequest>(&request.kind)) {
    auto pending = dispatch_predict(std::move(*predict), arrival, context, timings);
    kind = co_await std::move(pending);
  } else if (auto* release = std::get_if<pb::ReleaseAdapterRequest>(&request.kind)) {
    auto pending = dispatch_release(std::move(*release), context);
    kind = co_await std::move(pending);
  } else if (std::holds_alternative<pb::CloseParticipantRequest>(request.kind)) {
    auto pending = dispatch_close(context);
    kind = co_await std::move(pending);
  } else if (auto* grouped = std::get_if<pb::GroupedPredictRequest>(&request.kind)) {
    auto pending = dispatch_grouped_predict(std::move(*grouped), arrival, context, timings);
    kind = co_await std::move(pending);
  } else if (auto* reset = std::get_if<pb::ResetAdapterRequest>(&request.kind)) {
    auto pending = dispatch_reset(std::move(*reset), context);
    kind = co_await std::move(pending);
  } else {
    kind = unknown_kind_reply();
  }
  co_return build_join_response(std::move(request_id), std::move(kind), start, timings);
}

}  // namespace tavrel::model
