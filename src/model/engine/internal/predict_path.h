// The blocking side of the engine's predicts: turning one request's lanes
// into model inputs, calling the model in the form it offers, and turning
// its outputs into environment actions; and the same for a fused grouped
// predict, which puts the lanes of several routes into one batched call per
// execution horizon.
//
// Everything here runs on the runtime's blocking pool. A route entry is
// locked only while its lane inputs are assembled (one entry at a time);
// the model call, the chunk split and the action encoding run on a shared
// reference to the read-only served route. adapter_ns counts lane-input
// assembly and action encoding, never the model call.
//
// Failures (Model ones never recoverable):
//   lane inputs:  the texts of check_lane_observation / decode_lane_observation;
//                 "predict request lane {i} has no episode_id (num_envs={lanes},
//                 episodes={n}); every lane must carry a non-empty episode_id";
//                 the adapters' texts (observation map, stacked input)
//   model call:   the worker's failure; "predict_batch returned {n} actions for
//                 {lanes} lanes"; "predict_chunk_batch returned {n} chunks for
//                 {lanes} lanes"; "model reports a chunk corner (has_chunk) but
//                 predict_chunk returned None"; the chunk split's text
//   encoding:     the adapters' text; "a chunked model returned an empty action chunk"
//   grouped:      Internal "grouped predict left a prepared group unserved"
// A Model or Internal failure of the model call carries the model-input
// description after a line feed (predict_blocking and the grouped form add
// it; call_model itself does not).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "adapters/adapter_value.h"
#include "adapters/episode_state.h"
#include "model/engine/model_worker.h"
#include "model/engine/predict_request.h"
#include "model/engine/route_entry.h"
#include "model/engine/served_route.h"
#include "wire/model_pb.h"
#include "wire/service_error.h"

namespace tavrel::model::internal {

using AdapterClock = std::atomic<std::uint64_t>;

// One lane's steps, in step order.
using LaneChunk = std::vector<adapters::Value>;

// One model input per lane, in lane order. Call with the route entry locked:
// `states` is its episode state map, which gains the state of each lane's
// episode on its first lane (also for the lanes before a failing one). The
// time spent is added to `adapter_ns` on every way out.
std::expected<std::vector<adapters::Value>, wire::ServiceError> assemble_lane_inputs(
    const ServedRoute& route, adapters::EpisodeStateMap& states, const ValidatedPredictRequest& request,
    AdapterClock& adapter_ns);

// One chunk per lane, in lane order, from the first form the worker offers:
// predict_chunk_batch (horizon > 1), predict_chunk per lane (horizon > 1),
// predict per lane (without has_batch), else predict_batch. Split chunk
// values are cut to `horizon` steps; a list of steps is taken as it comes.
// Lane i is called with episodes[i] when there is one. The first failing
// lane ends the call.
std::expected<std::vector<LaneChunk>, wire::ServiceError> call_model(ModelWorker& worker,
                                                                    std::vector<adapters::Value> inputs,
                                                                    std::span<const wire::model_pb::EpisodeInfo> episodes,
                                                                    std::uint32_t horizon, std::uint64_t lanes);

// Each lane's first step becomes its action; the steps after it, up to the
// length of the shortest such tail over all lanes, become the replay frames.
std::expected<PredictOutput, wire::ServiceError> actions_from_outputs(const ServedRoute& route,
                                                                     std::vector<LaneChunk> chunks,
                                                                     AdapterClock& adapter_ns);

// The whole predict of one routed request.
std::expected<PredictOutput, wire::ServiceError> predict_blocking(RouteEntry& entry, ModelWorker& worker,
                                                                 ValidatedPredictRequest request,
                                                                 AdapterClock& adapter_ns);

// How one request of a grouped predict is served: through its route entry,
// or, without one, spec-less with the recorded horizon.
struct RouteSlot {
  std::shared_ptr<RouteEntry> entry;  // null: spec-less
  std::uint32_t spec_less_horizon = 1;
};

// One result per request, in request order. Spec-less requests are served
// first, each on its own; the routed ones are grouped by execution horizon
// (0 counts as 1) and each group, in ascending horizon, is served in one
// batched call when the worker can (item by item otherwise).
std::vector<std::expected<PredictOutput, wire::ServiceError>> predict_grouped_blocking(
    std::vector<RouteSlot> slots, std::vector<ValidatedPredictRequest> requests, ModelWorker& worker,
    AdapterClock& adapter_ns);

}  // namespace tavrel::model::internal
