// Bodies of the constant model worker.
#include "runtime/testing/constant_model_worker.h"

#include <utility>

namespace tavrel::runtime::testing {

namespace {

// Shared refusal of the four overrides that take adapter values; has_chunk, has_batch and
// has_chunk_batch answer false to match.
wire::ServiceError not_served() {
  return wire::ServiceError::internal("constant model worker serves spec-less routes only");
}

}  // namespace

// Returns a copy made under the lock, so the caller's list does not change while predicts go on.
std::vector<std::uint32_t> ConstantModelWorker::horizons() const {
  std::lock_guard lock(mutex_);
  return horizons_;
}

std::uint64_t ConstantModelWorker::predicts() const {
  std::lock_guard lock(mutex_);
  return predicts_;
}

std::uint64_t ConstantModelWorker::episode_ends() const {
  std::lock_guard lock(mutex_);
  return episode_ends_;
}

std::uint64_t ConstantModelWorker::closes() const {
  std::lock_guard lock(mutex_);
  return closes_;
}

std::expected<model::LaneOutput, wire::ServiceError> ConstantModelWorker::predict(adapters::Value,
                                                                                 const wire::model_pb::EpisodeInfo*) {
  return std::unexpected(not_served());
}

std::expected<std::optional<model::LaneOutput>, wire::ServiceError> ConstantModelWorker::predict_chunk(
    adapters::Value, std::uint32_t, const wire::model_pb::EpisodeInfo*) {
  return std::unexpected(not_served());
}

std::expected<std::vector<adapters::Value>, wire::ServiceError> ConstantModelWorker::predict_batch(
    std::vector<adapters::Value>) {
  return std::unexpected(not_served());
}

std::expected<std::vector<adapters::Value>, wire::ServiceError> ConstantModelWorker::predict_chunk_batch(
    std::vector<adapters::Value>, std::uint32_t) {
  return std::unexpected(not_served());
}

// Copies the action once per lane and records nothing: horizons_, predicts_ and on_predict belong
// to the chunked route alone.
std::expected<std::vector<spaces::ValueTree>, wire::ServiceError> ConstantModelWorker::predict_spec_less(
    model::ValidatedPredictRequest request) {
  return std::vector<spaces::ValueTree>(request.lanes, action_);
}

std::expected<model::PredictOutput, wire::ServiceError> ConstantModelWorker::predict_spec_less_chunked(
    model::ValidatedPredictRequest request, std::uint32_t horizon) {
  std::uint64_t number = 0;
  {
    std::lock_guard lock(mutex_);
    horizons_.push_back(horizon);
    // Numbered under the same lock as the horizon, so concurrent predicts get distinct numbers and
    // predict n has its horizon at index n - 1.
    number = ++predicts_;
  }
  // Runs after the lock is released, because mutex_ is not recursive and a callback that reads
  // predicts() or horizons() would otherwise deadlock.
  if (on_predict) on_predict(number);
  // The horizon does not shape the reply: 3 lanes give 3 copies of the action whether 1 or 50
  // steps were asked for.
  return model::PredictOutput{.actions = std::vector<spaces::ValueTree>(request.lanes, action_), .replay_frames = {}};
}

std::expected<void, wire::ServiceError> ConstantModelWorker::on_episode_end() {
  std::lock_guard lock(mutex_);
  ++episode_ends_;
  return {};
}

std::expected<void, wire::ServiceError> ConstantModelWorker::on_close() {
  std::lock_guard lock(mutex_);
  // Counted before the error check, so closes() includes the closes that fail.
  ++closes_;
  if (close_error) return std::unexpected(*close_error);
  return {};
}

}  // namespace tavrel::runtime::testing
