// The two predict kinds of the model Join stream, run under the engine
// lock: predict (one route) and grouped_predict (several routes in one
// engine call). Each fills the timing fields it measured into `timings`.
#pragma once

#include <chrono>

#include <asio.hpp>

#include "model/server/internal/model_join_reply.h"
#include "model/server/internal/model_service_state.h"
#include "wire/model_pb.h"

namespace tavrel::model {

// The predict reply, or its error reply (code Internal).
asio::awaitable<wire::model_pb::JoinResponse::Kind> dispatch_predict(wire::model_pb::PredictRequest request,
                                                                     std::chrono::steady_clock::time_point arrival,
                                                                     const DispatchContext& context,
                                                                     DispatchTimings& timings);

// Always a grouped_predict reply, one result per group in group order.
asio::awaitable<wire::model_pb::JoinResponse::Kind> dispatch_grouped_predict(
    wire::model_pb::GroupedPredictRequest request, std::chrono::steady_clock::time_point arrival,
    const DispatchContext& context, DispatchTimings& timings);

}  // namespace tavrel::model
