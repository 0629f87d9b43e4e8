/*
 * Passes engine calls on to the wrapped handler, noting each episode end on the way and letting a
 * test replace the held totals. One mutex guards the recorded calls and the override, and it is
 * released before anything is forwarded, so it is never held across a suspension.
 */
#include "model/server/testing/recording_model_handler.h"

namespace tavrel::model::testing {

// Returns a copy made under the lock, so a test can read it while further calls are being
// recorded.
std::vector<EpisodeEndCall> RecordingModelHandler::episode_end_calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

asio::awaitable<std::expected<void, wire::ServiceError>> RecordingModelHandler::predict_discarding_actions(
    ValidatedPredictRequest request) {
  // The copy lives in the coroutine's frame, so nothing is read from this object after the body
  // has started. The body starts only when awaited, so the recorder must live until then.
  auto inner = inner_;
  auto pending = inner->predict_discarding_actions(std::move(request));
  co_return co_await std::move(pending);
}

asio::awaitable<std::expected<PredictOutput, wire::ServiceError>> RecordingModelHandler::predict(
    ValidatedPredictRequest request) {
  auto inner = inner_;
  auto pending = inner->predict(std::move(request));
  co_return co_await std::move(pending);
}

asio::awaitable<std::vector<std::expected<PredictOutput, wire::ServiceError>>> RecordingModelHandler::predict_grouped(
    std::vector<ValidatedPredictRequest> requests) {
  auto inner = inner_;
  auto pending = inner->predict_grouped(std::move(requests));
  co_return co_await std::move(pending);
}

// Passing nullopt removes the override, and the engine's own totals are reported again.
void RecordingModelHandler::override_held_totals(std::optional<std::pair<std::uint64_t, std::uint64_t>> totals) {
  std::lock_guard lock(mutex_);
  held_override_ = totals;
}

// The inner block ends the lock before the engine is asked.
std::optional<std::pair<std::uint64_t, std::uint64_t>> RecordingModelHandler::held_totals() const {
  {
    std::lock_guard lock(mutex_);
    if (held_override_) return *held_override_;
  }
  return inner_->held_totals();
}

std::uint64_t RecordingModelHandler::take_counter() { return inner_->take_counter(); }

std::shared_ptr<AdapterRoutes> RecordingModelHandler::adapter_routes() { return inner_->adapter_routes(); }

asio::awaitable<std::expected<void, wire::ServiceError>> RecordingModelHandler::on_episode_end(
    std::string env_id, std::vector<std::string> episode_ids) {
  {
    std::lock_guard lock(mutex_);
    // Copies, because both arguments are moved on below. The call is recorded before the engine
    // sees it, so it shows up even if the engine then fails.
    calls_.push_back(EpisodeEndCall{env_id, episode_ids});
  }
  auto inner = inner_;
  auto pending = inner->on_episode_end(std::move(env_id), std::move(episode_ids));
  co_return co_await std::move(pending);
}

asio::awaitable<std::expected<void, wire::ServiceError>> RecordingModelHandler::close() {
  auto inner = inner_;
  auto pending = inner->close();
  co_return co_await std::move(pending);
}

}  // namespace tavrel::model::testing
