// The model service's predict and grouped predict requests around the
// engine: finding the route a request is for and copying what its reply
// needs (prepare_predict), then checking the engine's output against the
// request and the action space and encoding it (build_predict_response).
// A grouped request prepares every group, hands the engine the prepared
// ones in one call and answers one outcome per group, in group order.
//
// The caller runs the steps in order and times each: for one predict,
// prepare_predict, the engine's predict with `request`, then
// build_predict_response with `lanes`, `action_space` and `reply`; for a
// grouped one, prepare_grouped_predict, the engine's predict_grouped with
// `engine_requests`, then assemble_grouped_predict_response.
//
// Failures (Model ones never recoverable):
//   validation:   validate_predict_request's Internal texts
//   preparation:  "model env adapter was not resolved"
//                 "model route contract missing action space"
//   reply:        "predict returned {n} actions for {lanes} lanes"
//                 "model action for lane {i} does not match the action space: {}"
//                 "chunk replay frame produced {n} actions for {lanes} lanes"
//                 the display text of the leaf codec's ProtocolError
//   grouped:      "predict_grouped returned fewer results than prepared groups"
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <asio.hpp>

#include "model/engine/predict_request.h"
#include "model/server/model_route_table.h"
#include "spaces/space_spec.h"
#include "wire/model_pb.h"
#include "wire/service_error.h"
#include "wire/spaces_pb.h"

namespace tavrel::model {

// What the reply's context echoes of the request.
struct ReplyTemplate {
  std::string session_id;
  std::string env_id;
  std::string request_id;
};

struct PreparedPredict {
  // With the route's spec set; the engine call takes it over.
  ValidatedPredictRequest request;
  spaces::SpaceSpec action_space;  // the request's own copy
  ReplyTemplate reply;
  std::uint64_t lanes = 0;
};

// Validates `request`, finds its route in `table` and copies the route's
// action space (after the table lock is released). The route spec is shared,
// not copied. A route pinned to a workflow edition emits the TRACE event
// "predict on adapter pinned to session floor" (selected_workflow_edition).
// The only wait is for the table lock.
asio::awaitable<std::expected<PreparedPredict, wire::ServiceError>> prepare_predict(
    wire::model_pb::PredictRequest request, ModelRouteTable& table);

// The reply to a predict: `output`'s actions as entry 0, then each replay
// frame in order, every one checked to hold `lanes` actions of
// `action_space`; the first failing entry fails the whole reply.
std::expected<wire::model_pb::PredictResponse, wire::ServiceError> build_predict_response(
    PredictOutput output, std::uint64_t lanes, const spaces::SpaceSpec& action_space, ReplyTemplate reply);

// A reply of `frames` whose context carries the template's ids.
wire::model_pb::PredictResponse clone_adapter_context(std::vector<wire::spaces_pb::SpaceValue> frames,
                                                      ReplyTemplate reply);

// A deep copy: shape, element type and every kind detail.
spaces::SpaceSpec clone_space_spec(const spaces::SpaceSpec& spec);

struct PreparedGroups {
  // One per group, in group order. The request of a prepared entry has
  // moved into engine_requests.
  std::vector<std::expected<PreparedPredict, wire::ServiceError>> prepared;
  // The requests of the prepared groups, in group order.
  std::vector<ValidatedPredictRequest> engine_requests;
};

// prepare_predict for each group in turn, never two at once.
asio::awaitable<PreparedGroups> prepare_grouped_predict(wire::model_pb::GroupedPredictRequest request,
                                                        ModelRouteTable& table);

// One result per prepared entry, in order: a failed entry's own error; a
// prepared one the next engine result, built into a reply, or its failure.
// Engine results left over are dropped.
std::vector<wire::model_pb::GroupedPredictResult> assemble_grouped_predict_response(
    std::vector<std::expected<PreparedPredict, wire::ServiceError>> prepared,
    std::vector<std::expected<PredictOutput, wire::ServiceError>> results);

// A reply as outcome 1; a failure as outcome 2, a ModelError of code
// Internal (10) with the failure's display text, recoverable only as a
// recoverable Model failure, and no debug info.
wire::model_pb::GroupedPredictResult grouped_predict_result_from(
    std::expected<wire::model_pb::PredictResponse, wire::ServiceError> outcome);

}  // namespace tavrel::model
