// What the model server benchmarks share: a float32[8] box, a constant
// worker (optionally batching, optionally answering in chunks), a
// fixed-route configure hook, a model server on a free loopback port, and
// the bare grpc++ stream that answers with a reply of a given size.
//
// Threads: the worker runs on the engine's blocking threads; Server runs on
// the runtime it is given and is ended by its destructor.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/adapter_value.h"
#include "base/runtime.h"
#include "echo_baseline.h"
#include "model/engine/model_engine.h"
#include "model/server/model_server.h"
#include "spaces/tensor.h"

namespace tavrel::bench {

inline constexpr std::int64_t kWidth = 8;

inline spaces::SpaceSpec box8() {
  return spaces::SpaceSpec{{kWidth}, spaces::BoxKind{spaces::UniformBounds{-1.0, 1.0}}, spaces::DType::Float32};
}

// float32[8], every element 0.25.
inline spaces::Tensor constant_tensor() {
  std::vector<float> values(kWidth, 0.25f);
  std::vector<std::byte> bytes(values.size() * sizeof(float));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return spaces::tensor_from_vec(std::move(bytes), {kWidth}, spaces::DType::Float32).value();
}

// How ConstantWorker answers.
struct ConstantWorkerOptions {
  // Fuses grouped predicts into one batch call.
  bool batching = false;
  // Answers a spec-less route of horizon H with H frames (the current step
  // and H - 1 queued ones) and claims a chunk corner; otherwise one frame.
  bool chunks = false;
};

// Answers every call with the same action.
class ConstantWorker final : public model::ModelWorker {
 public:
  explicit ConstantWorker(ConstantWorkerOptions options = {}) : options_(options) {}

  std::expected<model::LaneOutput, wire::ServiceError> predict(adapters::Value,
                                                              const wire::model_pb::EpisodeInfo*) override {
    return model::LaneOutput(action_);
  }
  std::expected<std::optional<model::LaneOutput>, wire::ServiceError> predict_chunk(
      adapters::Value, std::uint32_t horizon, const wire::model_pb::EpisodeInfo*) override {
    if (!options_.chunks) return std::optional<model::LaneOutput>();
    return std::optional<model::LaneOutput>(
        model::LaneOutput(std::vector<adapters::Value>(std::max<std::uint32_t>(horizon, 1), action_)));
  }
  bool has_chunk() const noexcept override { return options_.chunks; }
  std::expected<std::vector<adapters::Value>, wire::ServiceError> predict_batch(
      std::vector<adapters::Value> inputs) override {
    batch_calls.fetch_add(1);
    return std::vector<adapters::Value>(inputs.size(), action_);
  }
  bool has_batch() const noexcept override { return options_.batching; }
  std::expected<std::vector<adapters::Value>, wire::ServiceError> predict_chunk_batch(std::vector<adapters::Value>,
                                                                                     std::uint32_t) override {
    return std::unexpected(wire::ServiceError::internal("predict_chunk_batch not implemented"));
  }
  bool has_chunk_batch() const noexcept override { return false; }
  std::expected<std::vector<spaces::ValueTree>, wire::ServiceError> predict_spec_less(
      model::ValidatedPredictRequest request) override {
    return std::vector<spaces::ValueTree>(request.lanes, tree_);
  }
  std::expected<model::PredictOutput, wire::ServiceError> predict_spec_less_chunked(
      model::ValidatedPredictRequest request, std::uint32_t horizon) override {
    spec_less_calls.fetch_add(1);
    model::PredictOutput output{std::vector<spaces::ValueTree>(request.lanes, tree_), {}};
    if (options_.chunks && horizon > 1) {
      output.replay_frames.assign(horizon - 1, std::vector<spaces::ValueTree>(request.lanes, tree_));
    }
    return output;
  }
  bool can_fuse() const noexcept override { return options_.batching; }
  std::expected<void, wire::ServiceError> on_episode_end() override { return {}; }
  std::expected<void, wire::ServiceError> on_close() override { return {}; }

  // Calls of predict_batch and of predict_spec_less_chunked so far.
  std::atomic<std::uint64_t> batch_calls{0};
  std::atomic<std::uint64_t> spec_less_calls{0};

 private:
  const ConstantWorkerOptions options_;
  const adapters::Value action_ = adapters::Value::tensor(constant_tensor());
  const spaces::ValueTree tree_ = spaces::ValueTree::tensor(constant_tensor());
};

// Hands the engine the same route (served, or none for spec-less) on every
// configure.
class FixedRouteHook final : public model::ConfigureHook {
 public:
  explicit FixedRouteHook(std::optional<model::ServedRoute> route) : route_(std::move(route)) {}
  asio::awaitable<std::expected<std::optional<model::ServedRoute>, wire::ServiceError>> configure(
      const std::string&, const wire::EnvContract&) override {
    co_return route_;
  }

 private:
  std::optional<model::ServedRoute> route_;
};

// A model server on a free loopback port over `worker` and `route`, run
// on `runtime` until the destructor asks it to stop. port() is 0 when it
// did not start.
class Server {
 public:
  Server(base::Runtime& runtime, std::shared_ptr<model::ModelWorker> worker, std::optional<model::ServedRoute> route) {
    auto engine = model::engine_new(runtime, std::move(worker), std::make_shared<FixedRouteHook>(std::move(route)));
    auto started = runtime.block_on(model::start_model_server({}, wire::BindAddress{"127.0.0.1", 0}, engine, ""));
    if (!started || !*started) return;
    port_ = (*started)->port;
    lifecycle_ = (*started)->lifecycle;
    auto done = std::make_shared<std::promise<void>>();
    ended_ = done->get_future();
    runtime.spawn([](model::StartedModelServer server, std::shared_ptr<std::promise<void>> done) -> asio::awaitable<void> {
      auto running = model::run_model_server(std::move(server));
      co_await std::move(running);
      done->set_value();
    }(std::move(**started), done));
  }
  ~Server() {
    if (port_ == 0) return;
    lifecycle_.request_shutdown("bench over");
    ended_.wait();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  int port() const { return port_; }

 private:
  int port_ = 0;
  wire::Lifecycle lifecycle_ = wire::lifecycle_new();
  std::future<void> ended_;
};

// Serves `reply_bytes` for every message of a bare stream.
class SizedReplyService final : public grpc::CallbackGenericService {
 public:
  explicit SizedReplyService(std::size_t reply_bytes) : reply_(std::string(reply_bytes, '\x5a')) {}

 private:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new AnsweringReactor(reply_);
  }
  grpc::Slice reply_;
};

// Awaits `step()` (an awaitable giving false on a failure) `warm_ups` times
// untimed, then `iterations` times timed, on `runtime`: the time of each
// timed step (µs) and of them all. Empty when a step fails.
template <class Step>
std::pair<std::vector<double>, std::chrono::steady_clock::duration> timed_steps(base::Runtime& runtime,
                                                                               int iterations, int warm_ups,
                                                                               Step step) {
  using Clock = std::chrono::steady_clock;
  auto timed = runtime.block_on([&]() -> asio::awaitable<std::pair<std::vector<double>, Clock::duration>> {
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(iterations));
    Clock::time_point begin;
    for (int i = -warm_ups; i < iterations; ++i) {
      if (i == 0) begin = Clock::now();
      const auto t0 = Clock::now();
      auto stepping = step();
      if (!(co_await std::move(stepping))) co_return std::pair{std::vector<double>{}, Clock::duration{}};
      if (i >= 0) micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    co_return std::pair{std::move(micros), Clock::now() - begin};
  }());
  if (!timed) return {};
  return std::move(*timed);
}

}  // namespace tavrel::bench
