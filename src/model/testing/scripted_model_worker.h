// ScriptedModelWorker: a native ModelWorker for the engine's tests. Each
// model operation answers from its own script queue (filled in advance),
// and otherwise by a default: predict by the chosen behaviour, predict_chunk
// with the input when the worker has a chunk corner, the batch forms echo
// their inputs, the spec-less forms fail, on_episode_end and on_close
// succeed. Every call is recorded before it answers. A call can be made to
// fail ("fail on call n") or to wait at a gate until the test opens it.
//
// Thread-safe: the engine calls it from several blocking threads at once;
// the script, the log and the gates sit behind one mutex, and a gated call
// waits without holding it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/engine/model_worker.h"

namespace tavrel::model::testing {

enum class WorkerOp : std::uint8_t {
  Predict,
  PredictChunk,
  PredictBatch,
  PredictChunkBatch,
  PredictSpecLess,
  PredictSpecLessChunked,
  OnEpisodeEnd,
  OnClose,
};

struct WorkerCall {
  WorkerOp op = WorkerOp::Predict;
  std::optional<wire::model_pb::EpisodeInfo> episode;  // predict and predict_chunk, when given one
  std::optional<adapters::Value> input;      // predict and predict_chunk
  std::size_t inputs = 0;                    // batch forms: the input count; spec-less: lanes
  std::uint32_t horizon = 0;                 // chunked forms
};

struct WorkerCapabilities {
  bool has_chunk = false;
  bool has_batch = false;
  bool has_chunk_batch = false;
  bool can_fuse = false;
};

// How predict answers when its script is empty.
enum class PredictBehaviour : std::uint8_t {
  // The input itself: the same answer for the same input.
  Pure,
  // Number(k), k the count of calls so far whose episode id differed from
  // the previous call's: a hidden state fed by the other lanes.
  Stateful,
  // Number(0) and Number(noise_amplitude) in turn: noise of that size on a
  // repeated input, and no state.
  Noisy,
};

// A point where one call waits until the test opens it.
class CallGate {
 public:
  // Blocks until the gated call has arrived at the gate.
  void wait_until_reached();
  void open();

  // Called by the worker.
  void pass();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool open_ = false;
};

class ScriptedModelWorker final : public ModelWorker {
 public:
  explicit ScriptedModelWorker(WorkerCapabilities capabilities = {},
                               PredictBehaviour behaviour = PredictBehaviour::Pure,
                               double noise_amplitude = 1e-3);

  // ---- Scripts, answered in the order given -----------------------------------
  void script_predict(std::expected<LaneOutput, wire::ServiceError> answer);
  void script_predict_chunk(std::expected<std::optional<LaneOutput>, wire::ServiceError> answer);
  void script_predict_batch(std::expected<std::vector<adapters::Value>, wire::ServiceError> answer);
  void script_predict_chunk_batch(std::expected<std::vector<adapters::Value>, wire::ServiceError> answer);
  void script_spec_less(std::expected<std::vector<spaces::ValueTree>, wire::ServiceError> answer);
  void script_spec_less_chunked(std::expected<PredictOutput, wire::ServiceError> answer);

  // The `nth` call (from 1) of `op` fails with `error`, before any script.
  void fail_on_call(WorkerOp op, std::size_t nth, wire::ServiceError error);
  // The `nth` call (from 1) of `op` throws std::runtime_error(what), as a
  // broken implementation would.
  void throw_on_call(WorkerOp op, std::size_t nth, std::string what);
  // The `nth` call (from 1) of `op` waits at the returned gate, after being
  // recorded and before answering.
  std::shared_ptr<CallGate> gate_call(WorkerOp op, std::size_t nth);

  // ---- What happened --------------------------------------------------------
  std::vector<WorkerCall> calls() const;
  std::size_t count(WorkerOp op) const;

  // ---- ModelWorker ------------------------------------------------------------
  std::expected<LaneOutput, wire::ServiceError> predict(adapters::Value input,
                                                       const wire::model_pb::EpisodeInfo* episode) override;
  std::expected<std::optional<LaneOutput>, wire::ServiceError> predict_chunk(
      adapters::Value input, std::uint32_t horizon, const wire::model_pb::EpisodeInfo* episode) override;
  bool has_chunk() const noexcept override { return capabilities_.has_chunk; }
  std::expected<std::vector<adapters::Value>, wire::ServiceError> predict_batch(
      std::vector<adapters::Value> inputs) override;
  bool has_batch() const noexcept override { return capabilities_.has_batch; }
  std::expected<std::vector<adapters::Value>, wire::ServiceError> predict_chunk_batch(
      std::vector<adapters::Value> inputs, std::uint32_t horizon) override;
  bool has_chunk_batch() const noexcept override { return capabilities_.has_chunk_batch; }
  std::expected<std::vector<spaces::ValueTree>, wire::ServiceError> predict_spec_less(
      ValidatedPredictRequest request) override;
  std::expected<PredictOutput, wire::ServiceError> predict_spec_less_chunked(ValidatedPredictRequest request,
                                                                            std::uint32_t horizon) override;
  bool can_fuse() const noexcept override { return capabilities_.can_fuse; }
  std::expected<void, wire::ServiceError> on_episode_end() override;
  std::expected<void, wire::ServiceError> on_close() override;

 private:
  // Records the call, then waits at its gate if it has one; throws or
  // returns the failure set for it, if any.
  std::optional<wire::ServiceError> enter(WorkerCall call);
  template <class T>
  std::optional<T> next_scripted(std::deque<T>& script);
  adapters::Value default_predict(adapters::Value input, const wire::model_pb::EpisodeInfo* episode);

  const WorkerCapabilities capabilities_;
  const PredictBehaviour behaviour_;
  const double noise_amplitude_;

  mutable std::mutex mutex_;  // guards everything below
  std::vector<WorkerCall> calls_;
  std::map<WorkerOp, std::size_t> counts_;
  std::map<std::pair<WorkerOp, std::size_t>, wire::ServiceError> failures_;
  std::map<std::pair<WorkerOp, std::size_t>, std::string> throws_;
  std::map<std::pair<WorkerOp, std::size_t>, std::shared_ptr<CallGate>> gates_;
  std::deque<std::expected<LaneOutput, wire::ServiceError>> predict_script_;
  std::deque<std::expected<std::optional<LaneOutput>, wire::ServiceError>> chunk_script_;
  std::deque<std::expected<std::vector<adapters::Value>, wire::ServiceError>> batch_script_;
  std::deque<std::expected<std::vector<adapters::Value>, wire::ServiceError>> chunk_batch_script_;
  std::deque<std::expected<std::vector<spaces::ValueTree>, wire::ServiceError>> spec_less_script_;
  std::deque<std::expected<PredictOutput, wire::ServiceError>> spec_less_chunked_script_;
  std::optional<std::string> last_episode_id_;  // Stateful behaviour
  std::uint64_t episode_switches_ = 0;          // Stateful behaviour
  std::uint64_t default_predicts_ = 0;          // Noisy behaviour
};

}  // namespace tavrel::model::testing
