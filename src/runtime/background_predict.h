// The background predict: the next predict of a route started early, on
// the route's owned model endpoint, as a task of its own that runs while
// the driver goes on stepping the environment with the frames it still has.
//
// The task owns the endpoint for as long as it runs and hands it back with
// the predict's result; nothing else touches that endpoint meanwhile. No
// deadline applies inside the task: the driver bounds its wait for it.
//
// Letting go: dropping the handle of a task that has not ended asks nothing
// of it. It runs to its end on its own, and its output, the endpoint with
// it, is dropped then, so a route may end with its background predict still
// in flight.
//
// Threads: the task runs on a strand of the executor it was started on;
// the handle belongs to one coroutine at a time.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <string>

#include <asio.hpp>

#include "base/task_outcome.h"
#include "runtime/route_endpoints.h"
#include "runtime/runtime_error.h"
#include "wire/model_pb.h"

namespace tavrel::runtime {

// What the task ends with: the endpoint it was lent, and the predict's
// reply or failure.
struct BackgroundPredictOutput {
  std::shared_ptr<ModelEndpoint> endpoint;
  std::expected<PredictReply, RuntimeError> result;
};

class BackgroundPredictTask {
 public:
  // Starts `operation` on a fresh strand of `executor`.
  static BackgroundPredictTask spawn(const asio::any_io_executor& executor,
                                     asio::awaitable<BackgroundPredictOutput> operation);

  BackgroundPredictTask(BackgroundPredictTask&&) noexcept = default;
  BackgroundPredictTask& operator=(BackgroundPredictTask&&) noexcept = default;
  BackgroundPredictTask(const BackgroundPredictTask&) = delete;
  BackgroundPredictTask& operator=(const BackgroundPredictTask&) = delete;

  bool finished() const;

  // Waits for the task's end and returns its output, rethrowing what the
  // task threw. Call once. Honours asio cancellation of the wait (the task
  // itself goes on).
  asio::awaitable<BackgroundPredictOutput> join();

 private:
  using Outcome = base::TaskOutcome<BackgroundPredictOutput>;
  explicit BackgroundPredictTask(std::shared_ptr<Outcome> outcome) : outcome_(std::move(outcome)) {}

  std::shared_ptr<Outcome> outcome_;
};

// The task's body: `request` predicted on `endpoint`, the endpoint handed
// back with the result.
asio::awaitable<BackgroundPredictOutput> background_predict_task(std::shared_ptr<ModelEndpoint> endpoint,
                                                                 wire::model_pb::PredictRequest request);

// The task's output, or Protocol "model endpoint {model_component_id}:
// background predict task failed: {what}" when the task threw or never
// ended.
EndpointCall<BackgroundPredictOutput> await_background_predict(BackgroundPredictTask task,
                                                               std::string model_component_id);

}  // namespace tavrel::runtime
