/*
 * Every worker operation follows the same path: enter logs and numbers the call and applies the
 * gate, throw or failure set for that number, then the operation's script queue is tried, and last
 * comes its default. Script queues and call numbers are kept per operation, so one operation does
 * not use up another's. The mutex is taken for short steps and released between them, so
 * concurrent calls can interleave between being logged and being answered.
 */
#include "model/testing/scripted_model_worker.h"

#include <stdexcept>

namespace tavrel::model::testing {
namespace {

WorkerCall call_of(WorkerOp op, std::size_t inputs = 0, std::uint32_t horizon = 0) {
  WorkerCall call;
  call.op = op;
  call.inputs = inputs;
  call.horizon = horizon;
  return call;
}

}  // namespace

// There is no timeout here: if the gated call never arrives, the test thread blocks for good.
void CallGate::wait_until_reached() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return reached_; });
}

void CallGate::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  cv_.notify_all();
}

// Both flags stay set once raised, so a gate opened before the call arrives lets it straight
// through, and wait_until_reached still returns if called after the arrival.
void CallGate::pass() {
  std::unique_lock lock(mutex_);
  reached_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return open_; });
}

ScriptedModelWorker::ScriptedModelWorker(WorkerCapabilities capabilities, PredictBehaviour behaviour,
                                         double noise_amplitude)
    : capabilities_(capabilities), behaviour_(behaviour), noise_amplitude_(noise_amplitude) {}

// A scripted answer may itself be an error. It is used up only by a call that gets past enter, so
// a call failed or thrown by number leaves the queue as it was.
void ScriptedModelWorker::script_predict(std::expected<LaneOutput, wire::ServiceError> answer) {
  std::lock_guard lock(mutex_);
  predict_script_.push_back(std::move(answer));
}
void ScriptedModelWorker::script_predict_chunk(std::expected<std::optional<LaneOutput>, wire::ServiceError> answer) {
  std::lock_guard lock(mutex_);
  chunk_script_.push_back(std::move(answer));
}
void ScriptedModelWorker::script_predict_batch(std::expected<std::vector<adapters::Value>, wire::ServiceError> answer) {
  std::lock_guard lock(mutex_);
  batch_script_.push_back(std::move(answer));
}
void ScriptedModelWorker::script_predict_chunk_batch(
    std::expected<std::vector<adapters::Value>, wire::ServiceError> answer) {
  std::lock_guard lock(mutex_);
  chunk_batch_script_.push_back(std::move(answer));
}
void ScriptedModelWorker::script_spec_less(std::expected<std::vector<spaces::ValueTree>, wire::ServiceError> answer) {
  std::lock_guard lock(mutex_);
  spec_less_script_.push_back(std::move(answer));
}
void ScriptedModelWorker::script_spec_less_chunked(std::expected<PredictOutput, wire::ServiceError> answer) {
  std::lock_guard lock(mutex_);
  spec_less_chunked_script_.push_back(std::move(answer));
}

// Numbers count from the worker's first call of this operation, not from the moment of this
// request. A number already passed, or 0, never matches.
void ScriptedModelWorker::fail_on_call(WorkerOp op, std::size_t nth, wire::ServiceError error) {
  std::lock_guard lock(mutex_);
  failures_.insert_or_assign({op, nth}, std::move(error));
}

void ScriptedModelWorker::throw_on_call(WorkerOp op, std::size_t nth, std::string what) {
  std::lock_guard lock(mutex_);
  throws_.insert_or_assign({op, nth}, std::move(what));
}

// Asking again for the same call replaces the gate, and the one returned earlier is then never
// reached.
std::shared_ptr<CallGate> ScriptedModelWorker::gate_call(WorkerOp op, std::size_t nth) {
  std::lock_guard lock(mutex_);
  auto gate = std::make_shared<CallGate>();
  gates_.insert_or_assign({op, nth}, gate);
  return gate;
}

std::vector<WorkerCall> ScriptedModelWorker::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// A lookup with find is used because operator[] would insert an entry and cannot be called on a
// const map.
std::size_t ScriptedModelWorker::count(WorkerOp op) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(op);
  return it == counts_.end() ? 0 : it->second;
}

// The gate comes first, then the throw, then the failure, so a call with all three waits and then
// throws. All are looked up on arrival: a failure added while the call waits at its gate does not
// affect it.
std::optional<wire::ServiceError> ScriptedModelWorker::enter(WorkerCall call) {
  std::shared_ptr<CallGate> gate;
  std::optional<wire::ServiceError> failure;
  std::optional<std::string> thrown;
  {
    std::lock_guard lock(mutex_);
    const WorkerOp op = call.op;
    // A new entry starts at 0, so the first call gets number 1. With fail_on_call(Predict, 2), the
    // first predict finds no match, a predict_batch in between changes nothing, and the second
    // predict fails.
    const std::size_t nth = ++counts_[op];
    calls_.push_back(std::move(call));
    if (auto it = gates_.find({op, nth}); it != gates_.end()) gate = it->second;
    if (auto it = failures_.find({op, nth}); it != failures_.end()) failure = it->second;
    if (auto it = throws_.find({op, nth}); it != throws_.end()) thrown = it->second;
  }
  // The lock is already released here. Waiting with it held would block every other operation, and
  // also calls() and count(), until the gate opened.
  if (gate) gate->pass();
  if (thrown) throw std::runtime_error(*thrown);
  return failure;
}

template <class T>
std::optional<T> ScriptedModelWorker::next_scripted(std::deque<T>& script) {
  std::lock_guard lock(mutex_);
  if (script.empty()) return std::nullopt;
  // The answer is moved out before pop_front destroys the element it came from.
  std::optional<T> answer(std::move(script.front()));
  script.pop_front();
  return answer;
}

// Runs only when no scripted answer was found, so scripted predicts do not advance the Stateful or
// Noisy counters.
adapters::Value ScriptedModelWorker::default_predict(adapters::Value input, const wire::model_pb::EpisodeInfo* episode) {
  std::lock_guard lock(mutex_);
  switch (behaviour_) {
    case PredictBehaviour::Pure:
      return input;
    case PredictBehaviour::Stateful: {
      std::string id = episode ? episode->episode_id : std::string();
      // The first call has no predecessor and counts no switch. Episodes a, a, b, a give 0, 0, 1,
      // 2. Calls without an episode share the empty id, so moving between them and a named episode
      // counts as a switch.
      if (last_episode_id_ && *last_episode_id_ != id) ++episode_switches_;
      last_episode_id_ = std::move(id);
      return adapters::Value::number(static_cast<double>(episode_switches_));
    }
    case PredictBehaviour::Noisy:
      // The counter is read before it is raised, so the first answer is 0. With an amplitude of
      // 0.001 the answers run 0, 0.001, 0, 0.001.
      return adapters::Value::number((default_predicts_++ % 2 == 0) ? 0.0 : noise_amplitude_);
  }
  return input;
}

std::expected<LaneOutput, wire::ServiceError> ScriptedModelWorker::predict(adapters::Value input,
                                                                          const wire::model_pb::EpisodeInfo* episode) {
  WorkerCall call = call_of(WorkerOp::Predict);
  if (episode) call.episode = *episode;
  // The input is copied into the log because the original is still needed for the default answer;
  // the episode is copied too, so the log does not depend on the caller's pointer.
  call.input = input;
  if (auto failure = enter(std::move(call))) return std::unexpected(std::move(*failure));
  if (auto answer = next_scripted(predict_script_)) return std::move(*answer);
  return LaneOutput(default_predict(std::move(input), episode));
}

std::expected<std::optional<LaneOutput>, wire::ServiceError> ScriptedModelWorker::predict_chunk(
    adapters::Value input, std::uint32_t horizon, const wire::model_pb::EpisodeInfo* episode) {
  WorkerCall call = call_of(WorkerOp::PredictChunk);
  if (episode) call.episode = *episode;
  call.input = input;
  call.horizon = horizon;
  if (auto failure = enter(std::move(call))) return std::unexpected(std::move(*failure));
  // The outer optional only says whether the queue had an entry. A scripted empty chunk answer is
  // still an entry and is returned as it is.
  if (auto answer = next_scripted(chunk_script_)) return std::move(*answer);
  // Lacking a chunk capability is reported as success with an empty optional, not as an error. The
  // script is tried first, so a scripted answer is given whatever the capability says.
  if (!capabilities_.has_chunk) return std::optional<LaneOutput>();
  return std::optional<LaneOutput>(LaneOutput(std::move(input)));
}

// has_batch is not consulted: a direct call echoes its inputs even when the worker reports no
// batch support. Only the input count is logged, not the values.
std::expected<std::vector<adapters::Value>, wire::ServiceError> ScriptedModelWorker::predict_batch(
    std::vector<adapters::Value> inputs) {
  if (auto failure = enter(call_of(WorkerOp::PredictBatch, inputs.size()))) {
    return std::unexpected(std::move(*failure));
  }
  if (auto answer = next_scripted(batch_script_)) return std::move(*answer);
  return inputs;
}

std::expected<std::vector<adapters::Value>, wire::ServiceError> ScriptedModelWorker::predict_chunk_batch(
    std::vector<adapters::Value> inputs, std::uint32_t horizon) {
  // The horizon is logged but does not shape the default answer, which is the inputs unchanged.
  if (auto failure = enter(call_of(WorkerOp::PredictChunkBatch, inputs.size(), horizon))) {
    return std::unexpected(std::move(*failure));
  }
  if (auto answer = next_scripted(chunk_batch_script_)) return std::move(*answer);
  return inputs;
}

// A test that expects success has to queue an answer first, since an empty queue gives an internal
// error.
std::expected<std::vector<spaces::ValueTree>, wire::ServiceError> ScriptedModelWorker::predict_spec_less(
    ValidatedPredictRequest request) {
  if (auto failure = enter(call_of(WorkerOp::PredictSpecLess, request.lanes))) {
    return std::unexpected(std::move(*failure));
  }
  if (auto answer = next_scripted(spec_less_script_)) return std::move(*answer);
  return std::unexpected(wire::ServiceError::internal("scripted worker has no spec-less answer"));
}

// This has its own queue: answers queued with script_spec_less are not used here.
std::expected<PredictOutput, wire::ServiceError> ScriptedModelWorker::predict_spec_less_chunked(
    ValidatedPredictRequest request, std::uint32_t horizon) {
  if (auto failure = enter(call_of(WorkerOp::PredictSpecLessChunked, request.lanes, horizon))) {
    return std::unexpected(std::move(*failure));
  }
  if (auto answer = next_scripted(spec_less_chunked_script_)) return std::move(*answer);
  return std::unexpected(wire::ServiceError::internal("scripted worker has no spec-less answer"));
}

// There is no script queue for this operation or for on_close; a test steers them by call number,
// through a failure, a throw or a gate.
std::expected<void, wire::ServiceError> ScriptedModelWorker::on_episode_end() {
  if (auto failure = enter(call_of(WorkerOp::OnEpisodeEnd))) return std::unexpected(std::move(*failure));
  return {};
}

std::expected<void, wire::ServiceError> ScriptedModelWorker::on_close() {
  if (auto failure = enter(call_of(WorkerOp::OnClose))) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace tavrel::model::testing
