// The background predict task and its handle.
//
// The handle is SpawnedTask's shape without its cancel-on-drop: a route
// that ends lets its task run out instead of stopping a predict the model
// is already working on.
#include "runtime/background_predict.h"

#include <utility>

#include <fmt/format.h>

#include "base/async_waiter.h"

namespace tavrel::runtime {

BackgroundPredictTask BackgroundPredictTask::spawn(const asio::any_io_executor& executor,
                                                   asio::awaitable<BackgroundPredictOutput> operation) {
  // Shared by the running coroutine and the handle, so the task still has somewhere to put its
  // output after the handle is dropped.
  auto outcome = std::make_shared<Outcome>();
  asio::co_spawn(asio::make_strand(executor), Outcome::run(outcome, std::move(operation)), asio::detached);
  return BackgroundPredictTask(std::move(outcome));
}

bool BackgroundPredictTask::finished() const { return outcome_->finished(); }

asio::awaitable<BackgroundPredictOutput> BackgroundPredictTask::join() {
  // The body starts when first awaited, so the handle must still exist then; from this copy on,
  // the wait no longer needs it.
  auto outcome = outcome_;
  auto waiter = base::AsyncWaiter::make();
  // The waiter keeps this callback, so it captures itself as a plain pointer and the outcome
  // weakly; shared pointers here could form a cycle that never frees.
  waiter->on_cancelled([weak = std::weak_ptr<Outcome>(outcome), w = waiter.get()] {
    if (auto o = weak.lock()) o->forget(w);
  });
  if (outcome->add_waiter(waiter)) {
    auto waking = waiter->wait();
    const bool woken = co_await std::move(waking);
    if (!woken) throw asio::system_error(asio::error::operation_aborted);
  }
  co_return outcome->take();
}

asio::awaitable<BackgroundPredictOutput> background_predict_task(std::shared_ptr<ModelEndpoint> endpoint,
                                                                 wire::model_pb::PredictRequest request) {
  // The frame keeps the endpoint alive through the predict and moves it into the output only once
  // the call has ended.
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
    // A cancelled wait lands here too, since join's operation_aborted is a std::exception. A
    // predict that merely failed does not: it arrives as a normal output with the error in
    // `result`.
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  co_return std::unexpected(RuntimeError{RuntimeError::Protocol{
      fmt::format("model endpoint {}: background predict task failed: {}", model_component_id, failure)}});
}

}  // namespace tavrel::runtime
