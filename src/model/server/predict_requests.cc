/*
 * Turns a predict request into work for the engine and the engine's output back into a wire reply.
 * Preparing checks the request, attaches the route found in the table and sets aside what the
 * reply will need, since the request itself moves on to the engine. Building then checks the
 * output against the lane count and action space before encoding it. The grouped forms do the same
 * for each group, where one group's failure stays its own, and match results to groups by
 * position.
 */
#include "model/server/predict_requests.h"

#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "model/model_log_targets.h"
#include "model/server/internal/model_join_reply.h"
#include "wire/leaf_codec.h"
#include "wire/predict_checks.h"

namespace tavrel::model {
namespace {

wire::ServiceError request_model_error(std::string text) {
  return wire::ServiceError::model(wire::ServiceModelError{std::move(text), false});
}

}  // namespace

// `table` is held by reference across a suspension, so it must outlive the returned awaitable; the
// request is owned by the coroutine.
asio::awaitable<std::expected<PreparedPredict, wire::ServiceError>> prepare_predict(
    wire::model_pb::PredictRequest request, ModelRouteTable& table) {
  auto validated = validate_predict_request(std::move(request));
  if (!validated) co_return std::unexpected(std::move(validated.error()));
  // The ids are copied while `validated` is still whole; it is moved into the prepared request at
  // the end.
  ReplyTemplate reply{validated->session_id, validated->env_id, validated->request_id};
  auto finding = table.find(validated->env_id);
  std::optional<ModelRouteEntry> entry = co_await std::move(finding);
  if (!entry) co_return std::unexpected(request_model_error("model env adapter was not resolved"));
  // The table's route replaces whatever the request held, so the checks below judge the resolved
  // route.
  validated->route_spec = std::move(entry->route_spec);
  if (entry->pinned_edition) {
    TAVREL_TRACE(kServerLogTarget, "predict on adapter pinned to session floor",
                 TAVREL_FIELD("selected_workflow_edition", *entry->pinned_edition));
  }
  if (!validated->route_spec || !validated->route_spec->action_space) {
    co_return std::unexpected(request_model_error("model route contract missing action space"));
  }
  PreparedPredict prepared;
  // Taken before the request is moved two lines down. The engine gets the request, but building
  // the reply still needs the space and the lane count.
  prepared.action_space = clone_space_spec(*validated->route_spec->action_space);
  prepared.lanes = validated->lanes;
  prepared.request = std::move(*validated);
  prepared.reply = std::move(reply);
  co_return prepared;
}

std::expected<wire::model_pb::PredictResponse, wire::ServiceError> build_predict_response(
    PredictOutput output, std::uint64_t lanes, const spaces::SpaceSpec& action_space, ReplyTemplate reply) {
  // Comes first, so a wrong count gets its own message: 3 actions for 4 lanes yields "predict
  // returned 3 actions for 4 lanes".
  if (output.actions.size() != lanes) {
    return std::unexpected(
        request_model_error(fmt::format("predict returned {} actions for {} lanes", output.actions.size(), lanes)));
  }
  if (auto valid = wire::validate_lane_values(action_space, output.actions); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  auto encoded = wire::encode_space_value(output.actions, action_space);
  // An encoding failure is wrapped as a model error with the same text, while errors from the
  // checks and the replay frames pass through unchanged.
  if (!encoded) return std::unexpected(request_model_error(encoded.error().message()));
  auto replay = wire::encode_chunk_frames(output.replay_frames, lanes, action_space);
  if (!replay) return std::unexpected(std::move(replay.error()));
  std::vector<wire::spaces_pb::SpaceValue> frames;
  frames.reserve(1 + replay->size());
  // The chosen actions go first and the replay frames follow in their order, so two replay frames
  // make three in all.
  frames.push_back(std::move(*encoded));
  for (auto& frame : *replay) frames.push_back(std::move(frame));
  return clone_adapter_context(std::move(frames), std::move(reply));
}

// Nothing is copied here: the frames and the ids are moved into the response.
wire::model_pb::PredictResponse clone_adapter_context(std::vector<wire::spaces_pb::SpaceValue> frames,
                                                      ReplyTemplate reply) {
  wire::model_pb::PredictResponse response;
  response.context = wire::model_pb::AdapterContext{std::move(reply.session_id), std::move(reply.env_id),
                                                    std::move(reply.request_id)};
  response.actions = std::move(frames);
  return response;
}

spaces::SpaceSpec clone_space_spec(const spaces::SpaceSpec& spec) {
  // The record owns every part by value: its copy shares nothing.
  return spec;
}

// Groups are prepared one after another, and a failed one does not stop the rest. With groups
// good, bad, good, `prepared` gets three entries and `engine_requests` two.
asio::awaitable<PreparedGroups> prepare_grouped_predict(wire::model_pb::GroupedPredictRequest request,
                                                        ModelRouteTable& table) {
  PreparedGroups groups;
  groups.prepared.reserve(request.groups.size());
  groups.engine_requests.reserve(request.groups.size());
  for (wire::model_pb::PredictRequest& group : request.groups) {
    auto preparing = prepare_predict(std::move(group), table);
    auto prepared = co_await std::move(preparing);
    // The request is moved out before the entry is stored, which leaves the entry with its lanes,
    // space and reply ids for the assembly.
    if (prepared) groups.engine_requests.push_back(std::move(prepared->request));
    groups.prepared.push_back(std::move(prepared));
  }
  co_return groups;
}

std::vector<wire::model_pb::GroupedPredictResult> assemble_grouped_predict_response(
    std::vector<std::expected<PreparedPredict, wire::ServiceError>> prepared,
    std::vector<std::expected<PredictOutput, wire::ServiceError>> results) {
  std::vector<wire::model_pb::GroupedPredictResult> out;
  out.reserve(prepared.size());
  // Advances only for groups that reached the engine. With prepared good, bad, good and two
  // results, the third group takes results[1].
  std::size_t next = 0;
  for (auto& entry : prepared) {
    if (!entry) {
      out.push_back(grouped_predict_result_from(std::unexpected(std::move(entry.error()))));
      continue;
    }
    // Too few results do not shift the others: each good group left without one gets this error in
    // its own place.
    if (next >= results.size()) {
      out.push_back(grouped_predict_result_from(
          std::unexpected(request_model_error("predict_grouped returned fewer results than prepared groups"))));
      continue;
    }
    auto& result = results[next++];
    if (!result) {
      out.push_back(grouped_predict_result_from(std::unexpected(std::move(result.error()))));
      continue;
    }
    // The build can fail too, for instance on a wrong action count; that error then fills this
    // group's slot alone.
    out.push_back(grouped_predict_result_from(
        build_predict_response(std::move(*result), entry->lanes, entry->action_space, std::move(entry->reply))));
  }
  return out;
}

// A failure becomes a value inside the result, so it travels beside the other groups' answers.
wire::model_pb::GroupedPredictResult grouped_predict_result_from(
    std::expected<wire::model_pb::PredictResponse, wire::ServiceError> outcome) {
  wire::model_pb::GroupedPredictResult result;
  if (outcome) {
    result.outcome = std::move(*outcome);
    return result;
  }
  result.outcome = model_error_from(outcome.error());
  return result;
}

}  // namespace tavrel::model
