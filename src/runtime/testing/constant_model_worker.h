// ConstantModelWorker: a native spec-less model for runs through the real
// engine: every predict answers the same action on every lane, whatever
// the observation. Records the horizons it is asked for and counts its
// end-of-episode and close calls; close can be made to fail, and a
// callback sees every predict (a test cancels a run from there).
//
// Thread-safe: the engine calls it from its blocking threads.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "model/engine/model_worker.h"

namespace tavrel::runtime::testing {

class ConstantModelWorker final : public model::ModelWorker {
 public:
  explicit ConstantModelWorker(spaces::ValueTree action) : action_(std::move(action)) {}

  // Set before the run starts.
  std::optional<wire::ServiceError> close_error;
  // Called with the predict's number (from 1) before it answers.
  std::function<void(std::uint64_t)> on_predict;

  std::vector<std::uint32_t> horizons() const;
  std::uint64_t predicts() const;
  std::uint64_t episode_ends() const;
  std::uint64_t closes() const;

  std::expected<model::LaneOutput, wire::ServiceError> predict(adapters::Value input,
                                                               const wire::model_pb::EpisodeInfo* episode) override;
  std::expected<std::optional<model::LaneOutput>, wire::ServiceError> predict_chunk(
      adapters::Value input, std::uint32_t horizon, const wire::model_pb::EpisodeInfo* episode) override;
  bool has_chunk() const noexcept override { return false; }
  std::expected<std::vector<adapters::Value>, wire::ServiceError> predict_batch(
      std::vector<adapters::Value> inputs) override;
  bool has_batch() const noexcept override { return false; }
  std::expected<std::vector<adapters::Value>, wire::ServiceError> predict_chunk_batch(
      std::vector<adapters::Value> inputs, std::uint32_t horizon) override;
  bool has_chunk_batch() const noexcept override { return false; }
  std::expected<std::vector<spaces::ValueTree>, wire::ServiceError> predict_spec_less(
      model::ValidatedPredictRequest request) override;
  std::expected<model::PredictOutput, wire::ServiceError> predict_spec_less_chunked(
      model::ValidatedPredictRequest request, std::uint32_t horizon) override;
  bool can_fuse() const noexcept override { return false; }
  std::expected<void, wire::ServiceError> on_episode_end() override;
  std::expected<void, wire::ServiceError> on_close() override;

 private:
  const spaces::ValueTree action_;
  mutable std::mutex mutex_;  // guards everything below
  std::vector<std::uint32_t> horizons_;
  std::uint64_t predicts_ = 0;
  std::uint64_t episode_ends_ = 0;
  std::uint64_t closes_ = 0;
};

}  // namespace tavrel::runtime::testing
