// ModelWorker: the interface through which the model engine reaches the
// model it serves. The engine never calls a model's code directly: route
// resolution and its statefulness probe, predict, the end-of-episode
// notification and close all go through these twelve operations.
//
// Concurrency: the engine holds one worker behind a std::shared_ptr and hands
// a copy of that handle to every blocking task that calls it, so one worker
// serves every route at once and any operation may run on several threads
// at the same time. The model operations block and are called only on the
// runtime's blocking pool (base::Runtime::run_blocking), never on an executor
// thread. The four capability queries (has_chunk, has_batch,
// has_chunk_batch, can_fuse) are also asked from coroutines: they must never
// block, and their answers never change for one worker.
//
// Every failure is a ServiceError that the engine passes on unchanged; no
// operation may leave the worker unusable for later calls, and no exception
// may leave an operation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "adapters/adapter_value.h"
#include "model/engine/predict_request.h"
#include "spaces/value_tree.h"
#include "wire/model_pb.h"
#include "wire/service_error.h"

namespace tavrel::model {

// One lane's answer: a single value (an action, or a chunk whose fields
// carry a leading step dimension), or the lane's steps listed one by one,
// which the engine takes as the lane's chunk as it comes.
using LaneOutput = std::variant<adapters::Value, std::vector<adapters::Value>>;

class ModelWorker {
 public:
  virtual ~ModelWorker() = default;

  // One lane's action for `input`. `episode` is the lane's episode, or
  // nullptr when the call has none.
  virtual std::expected<LaneOutput, wire::ServiceError> predict(adapters::Value input,
                                                               const wire::model_pb::EpisodeInfo* episode) = 0;

  // One lane's chunk for up to `horizon` steps (0 and 1 both mean one);
  // nullopt only from a worker whose has_chunk is false.
  virtual std::expected<std::optional<LaneOutput>, wire::ServiceError> predict_chunk(
      adapters::Value input, std::uint32_t horizon, const wire::model_pb::EpisodeInfo* episode) = 0;

  // True when the model defines a chunk corner.
  virtual bool has_chunk() const noexcept = 0;

  // One action per input, in input order. Called only when has_batch is
  // true; the engine checks the count.
  virtual std::expected<std::vector<adapters::Value>, wire::ServiceError> predict_batch(
      std::vector<adapters::Value> inputs) = 0;

  virtual bool has_batch() const noexcept = 0;

  // One chunk value per input, in input order. Called only when
  // has_chunk_batch is true; the engine checks the count.
  virtual std::expected<std::vector<adapters::Value>, wire::ServiceError> predict_chunk_batch(
      std::vector<adapters::Value> inputs, std::uint32_t horizon) = 0;

  virtual bool has_chunk_batch() const noexcept = 0;

  // The single-step answer for a route without a served route: the worker
  // decodes the observation itself and returns one environment action per
  // lane under the route spec's action space. The engine never calls it
  // directly; it is the short form of predict_spec_less_chunked.
  virtual std::expected<std::vector<spaces::ValueTree>, wire::ServiceError> predict_spec_less(
      ValidatedPredictRequest request) = 0;

  // The whole answer for a route without a served route, under the route's
  // spec-less horizon; the engine forwards it unchanged.
  virtual std::expected<PredictOutput, wire::ServiceError> predict_spec_less_chunked(
      ValidatedPredictRequest request, std::uint32_t horizon) = 0;

  // True when grouped predicts may be fused into one batched model call.
  virtual bool can_fuse() const noexcept = 0;

  // Called once per ended episode, without arguments.
  virtual std::expected<void, wire::ServiceError> on_episode_end() = 0;

  // Called once when the engine closes.
  virtual std::expected<void, wire::ServiceError> on_close() = 0;
};

}  // namespace tavrel::model
