// EnvEndpoint and ModelEndpoint: the two interfaces through which a route's
// driver reaches its environment and its model, and the records their
// replies come in.
//
// Every operation takes its request by value and returns a not-yet-started
// coroutine: nothing runs until the caller awaits it, and the caller may
// abandon it (a timeout, a cancelled route), after which its result is
// dropped. The driver never has two calls on one endpoint in flight; the
// operations may resume on any executor thread, and a model endpoint may be
// used from a task other than the driver's.
//
// Failures: reset, step, predict and reset_adapter fail with a RuntimeError
// that the driver passes on unchanged; close and release_adapter fail only
// with a text, which the route shutdown logs.
#pragma once

#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "runtime/duration.h"
#include "runtime/round_timing.h"
#include "runtime/runtime_error.h"
#include "wire/env_pb.h"
#include "wire/model_pb.h"

namespace tavrel::runtime {

// The reply to exactly the request sent, with that reply's timing.
template <class Response>
struct EnvReply {
  Response response;
  RoundTiming timing;
};

struct PredictReply {
  RoundTiming timing;
  // At least the frame for the current observation; every frame has one
  // conforming action per lane; the context is the request's.
  wire::model_pb::PredictResponse response;
};

template <class T>
using EndpointCall = asio::awaitable<std::expected<T, RuntimeError>>;

// Success or the text of the failure; never a RuntimeError.
using EndpointCloseResult = asio::awaitable<std::expected<void, std::string>>;

class EnvEndpoint {
 public:
  virtual ~EnvEndpoint() = default;

  // EnvironmentFailed with operation env.reset (step 0) on failure.
  virtual EndpointCall<EnvReply<wire::env_pb::ResetResponse>> reset(wire::env_pb::ResetRequest request) = 0;
  // EnvironmentFailed with operation env.step (step 0) on failure.
  virtual EndpointCall<EnvReply<wire::env_pb::StepResponse>> step(wire::env_pb::StepRequest request) = 0;
  // Closes the environment side, bounded by `timeout` itself.
  virtual EndpointCloseResult close(Duration timeout) = 0;
};

class ModelEndpoint {
 public:
  virtual ~ModelEndpoint() = default;

  virtual EndpointCall<PredictReply> predict(wire::model_pb::PredictRequest request) = 0;
  // Whether predict_inline may be called on this thread: an endpoint whose
  // predict would end on the calling thread without waiting for anything
  // says so, sparing the caller a task per call. The default never does.
  virtual bool predicts_inline() const { return false; }
  // predict, run to its end on this thread, with predict's outcome; called
  // only where predicts_inline() is true. The default refuses (Protocol).
  virtual std::expected<PredictReply, RuntimeError> predict_inline(wire::model_pb::PredictRequest request);
  // Success means the model's per-episode state of the listed episodes has
  // been handled.
  virtual EndpointCall<void> reset_adapter(wire::model_pb::ResetAdapterRequest request) = 0;
  // The default drops the request and succeeds at once: an endpoint
  // overrides it only when it has something to release.
  virtual EndpointCloseResult release_adapter(wire::model_pb::ReleaseAdapterRequest request);
};

}  // namespace tavrel::runtime
