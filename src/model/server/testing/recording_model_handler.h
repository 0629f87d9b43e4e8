// RecordingModelHandler: a ModelHandler that hands every operation to an
// inner handler (the engine under test) and records the arguments of each
// on_episode_end, so a test can see what the dispatch passed on; its held
// totals can be replaced by fixed ones, to reach counts no test could hold.
//
// Thread-safe: the log sits behind a mutex.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/engine/model_handler.h"

namespace tavrel::model::testing {

struct EpisodeEndCall {
  std::string env_id;
  std::vector<std::string> episode_ids;
  friend bool operator==(const EpisodeEndCall&, const EpisodeEndCall&) = default;
};

class RecordingModelHandler final : public ModelHandler {
 public:
  explicit RecordingModelHandler(std::shared_ptr<ModelHandler> inner) : inner_(std::move(inner)) {}

  std::vector<EpisodeEndCall> episode_end_calls() const;
  // held_totals answers `totals` from now on instead of asking the engine.
  void override_held_totals(std::optional<std::pair<std::uint64_t, std::uint64_t>> totals);

  asio::awaitable<std::expected<void, wire::ServiceError>> predict_discarding_actions(
      ValidatedPredictRequest request) override;
  asio::awaitable<std::expected<PredictOutput, wire::ServiceError>> predict(ValidatedPredictRequest request) override;
  asio::awaitable<std::vector<std::expected<PredictOutput, wire::ServiceError>>> predict_grouped(
      std::vector<ValidatedPredictRequest> requests) override;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> held_totals() const override;
  std::uint64_t take_counter() override;
  std::shared_ptr<AdapterRoutes> adapter_routes() override;
  asio::awaitable<std::expected<void, wire::ServiceError>> on_episode_end(
      std::string env_id, std::vector<std::string> episode_ids) override;
  asio::awaitable<std::expected<void, wire::ServiceError>> close() override;

 private:
  const std::shared_ptr<ModelHandler> inner_;
  mutable std::mutex mutex_;  // guards both
  std::vector<EpisodeEndCall> calls_;
  std::optional<std::optional<std::pair<std::uint64_t, std::uint64_t>>> held_override_;
};

}  // namespace tavrel::model::testing
