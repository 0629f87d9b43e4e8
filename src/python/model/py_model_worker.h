// PyModelWorker: the model engine's ModelWorker over a PyModel's callables.
//
// Every operation that calls Python runs on the engine's blocking worker
// thread, takes the interpreter lock for its conversions and the call, and
// renders a Python exception as its text ("{type}: {message}") while the
// lock is still held; every failure is the Internal case of ServiceError.
// Planned routes hand it adapter values; spec-less routes hand it the raw
// request, whose observation it decodes under the route's observation space
// and whose answer it encodes under the action space.
//
// The caller of a served model sees only that text, so by default the
// worker also logs each exception of the model's callables with its
// traceback: the ERROR event "model call raised" (target
// "_tavrel::model::worker") with the fields callable ("predict_fn",
// "predict_chunk_fn", "predict_batch_fn", "predict_chunk_batch_fn",
// "on_episode_end", "on_close"), error and traceback. A worker given a
// KeptException (a local run, whose caller is in this process) keeps the
// exception there instead, for the caller to chain.
//
// Immutable and shared by the engine and its tasks; it keeps no state
// between operations and has no lock of its own (the interpreter lock
// serialises its Python work, and guards the KeptException). The capability
// queries touch no Python object. The last holder may drop it on any
// thread: its references are then released through the deferred release.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "model/engine/model_worker.h"
#include "python/core/captured_exception.h"
#include "python/core/py_ref.h"
#include "python/model/kept_exception.h"
#include "python/model/predict_context.h"

namespace tavrel::python {

struct PyModelState;

inline constexpr std::string_view kModelWorkerLogTarget = "_tavrel::model::worker";

inline constexpr std::string_view kObservationMetadataText =
    "RuntimeError: model worker requires observation space metadata";
inline constexpr std::string_view kActionMetadataText = "RuntimeError: model worker requires action space metadata";
inline constexpr std::string_view kNoObservationLaneText =
    "RuntimeError: spec-less chunked predict received no observation lane";
inline constexpr std::string_view kEmptyChunkText = "predict_chunk returned an empty chunk; return at least one action";

struct PyModelCallables {
  PyRef predict_fn;
  PyRef predict_chunk_fn;
  PyRef predict_batch_fn;
  PyRef predict_chunk_batch_fn;
  PyRef on_episode_end;
  PyRef on_close;
  bool allow_fusion = true;
};

class PyModelWorker final : public model::ModelWorker {
 public:
  explicit PyModelWorker(PyModelCallables callables, std::shared_ptr<KeptException> kept = nullptr)
      : fns_(std::move(callables)), kept_(std::move(kept)) {}

  std::expected<model::LaneOutput, wire::ServiceError> predict(adapters::Value input,
                                                               const wire::model_pb::EpisodeInfo* episode) override;
  std::expected<std::optional<model::LaneOutput>, wire::ServiceError> predict_chunk(
      adapters::Value input, std::uint32_t horizon, const wire::model_pb::EpisodeInfo* episode) override;
  bool has_chunk() const noexcept override { return static_cast<bool>(fns_.predict_chunk_fn); }
  std::expected<std::vector<adapters::Value>, wire::ServiceError> predict_batch(
      std::vector<adapters::Value> inputs) override;
  bool has_batch() const noexcept override { return static_cast<bool>(fns_.predict_batch_fn); }
  std::expected<std::vector<adapters::Value>, wire::ServiceError> predict_chunk_batch(
      std::vector<adapters::Value> inputs, std::uint32_t horizon) override;
  bool has_chunk_batch() const noexcept override { return static_cast<bool>(fns_.predict_chunk_batch_fn); }
  std::expected<std::vector<spaces::ValueTree>, wire::ServiceError> predict_spec_less(
      model::ValidatedPredictRequest request) override;
  std::expected<model::PredictOutput, wire::ServiceError> predict_spec_less_chunked(
      model::ValidatedPredictRequest request, std::uint32_t horizon) override;
  bool can_fuse() const noexcept override { return fns_.allow_fusion && (has_batch() || has_chunk_batch()); }
  std::expected<void, wire::ServiceError> on_episode_end() override;
  std::expected<void, wire::ServiceError> on_close() override;

 private:
  // with_python_lock for a call of `callable`, its exception logged or kept.
  template <class Body>
  auto call_python(std::string_view callable, Body&& body) const;
  // Logs or keeps one exception; with the lock held.
  void report_exception(std::string_view callable, const CapturedException& error) const;
  std::expected<void, wire::ServiceError> call_notification(std::string_view callable, const PyRef& fn) const;

  const PyModelCallables fns_;
  const std::shared_ptr<KeptException> kept_;  // null: exceptions are logged
  PredictContexts contexts_;  // used under the lock only
};

// A worker holding new references to the model's callables (all but
// configure_fn), keeping its exceptions in `kept` when given. Takes the
// interpreter lock itself; any thread.
std::shared_ptr<PyModelWorker> py_model_worker_new(const PyModelState& model,
                                                   std::shared_ptr<KeptException> kept = nullptr);

}  // namespace tavrel::python
