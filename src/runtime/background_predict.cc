// The background predict task and its handle.
//
// The handle is SpawnedTask's shape without its cancel-on-drop: a route
// that ends lets its task run out instead of stopping a predict the model
// is already working on.
#include "runtime/background_predict.h"

#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/async_waiter.h"

namespace tavrel::runtime {

struct BackgroundPredictTask::State {
  std::mutex mutex;
  bool finished = false;                      // guarded by mutex
  std::optional<BackgroundPredictOutput> value;  // guarded by mutex
  std::exception_ptr error;                   // guarded by mutex
  std::shared_ptr<base::AsyncWaiter> waiter;  // guarded by mutex
};

asio::awaitable<void> BackgroundPredictTask::run(std::shared_ptr<State> state,
                                                 asio::awaitable<BackgroundPredictOutput> operation) {
  std::optional<BackgroundPredictOutput> value;
  std::exception_ptr error;
  try {
    value.emplace(co_await std::move(operation));
  } catch (...) {
    error = std::current_exception();
  }
  std::shared_ptr<base::AsyncWaiter> waiter;
  {
    std::lock_guard lock(state->mutex);
    state->value = std::move(value);
    state->error = error;
    state->finished = true;
    waiter = std::move(state->waiter);
  }
  if (waiter) waiter->claim();
}

BackgroundPredictTask BackgroundPredictTask::spawn(const asio::any_io_executor& executor,
                                                   asio::awaitable<BackgroundPredictOutput> operation) {
  auto state = std::make_shared<State>();
  asio::co_spawn(asio::make_strand(executor), run(state, std::move(operation)), asio::detached);
  return BackgroundPredictTask(std::move(state));
}

bool BackgroundPredictTask::finished() const {
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

asio::awaitable<BackgroundPredictOutput> BackgroundPredictTask::join() {
  auto state = state_;
  auto waiter = base::AsyncWaiter::make();
  waiter->on_cancelled([weak = std::weak_ptr<State>(state)] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mutex);
      s->waiter.reset();
    }
  });
  bool wait = true;
  {
    std::lock_guard lock(state->mutex);
    if (state->finished) {
      wait = false;
    } else {
      state->waiter = waiter;
    }
  }
  if (wait) {
    auto waking = waiter->wait();
    const bool woken = co_await std::move(waking);
    if (!woken) throw asio::system_error(asio::error::operation_aborted);
  }
  std::lock_guard lock(state->mutex);
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(*state->value);
}

asio::awaitable<BackgroundPredictOutput> background_predict_task(std::shared_ptr<ModelEndpoint> endpoint,
                                                                 wire::model_pb::PredictRequest request) {
  auto predicting = endpoint->predict(std::move(request));
  auto result = co_await std::move(predicting);
  co_return BackgroundPredictOutput{.endpoint = std::move(endpoint), .result = std::move(result)};
}

EndpointCall<BackgroundPredictOutput> await_background_predict(BackgroundPredictTask task,
                                                               std::string model_component_id) {
  std::string failure;
  try {
    auto joining = task.join();
    co_return co_await std::move(joining);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  co_return std::unexpected(RuntimeError{RuntimeError::Protocol{
      fmt::format("model endpoint {}: background predict task failed: {}", model_component_id, failure)}});
}

}  // namespace tavrel::runtime
