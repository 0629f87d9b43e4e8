// The main job: a CartPole environment served by the environment service
// on a free loopback port, and a native model in the same process, the
// CartPole balancing rule, run against it through the runtime's local model
// run for a number of episodes (3 unless given). Prints one line per
// completed episode and the run's telemetry rows.
//
//   cartpole_native_local_run [episodes]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cartpole_env.h"
#include "cartpole_serve.h"
#include "model/engine/model_engine.h"
#include "runtime/local_run.h"
#include "wire/client_call.h"

namespace {

using namespace tavrel;

// The balancing rule as a model without a spec: it reads each lane's
// observation itself and answers one action per lane.
class BalancingModel final : public model::ModelWorker {
 public:
  // The overrides that take adapter values all return the same error, and the has_ methods report
  // false to match. Only the two spec-less methods below do real work.
  std::expected<model::LaneOutput, wire::ServiceError> predict(adapters::Value,
                                                               const wire::model_pb::EpisodeInfo*) override {
    return std::unexpected(spec_less_only());
  }
  std::expected<std::optional<model::LaneOutput>, wire::ServiceError> predict_chunk(
      adapters::Value, std::uint32_t, const wire::model_pb::EpisodeInfo*) override {
    return std::unexpected(spec_less_only());
  }
  bool has_chunk() const noexcept override { return false; }
  std::expected<std::vector<adapters::Value>, wire::ServiceError> predict_batch(std::vector<adapters::Value>) override {
    return std::unexpected(spec_less_only());
  }
  bool has_batch() const noexcept override { return false; }
  std::expected<std::vector<adapters::Value>, wire::ServiceError> predict_chunk_batch(std::vector<adapters::Value>,
                                                                                      std::uint32_t) override {
    return std::unexpected(spec_less_only());
  }
  bool has_chunk_batch() const noexcept override { return false; }

  std::expected<std::vector<spaces::ValueTree>, wire::ServiceError> predict_spec_less(
      model::ValidatedPredictRequest request) override {
    // A decoding error is handed on unchanged. Otherwise action i belongs to observation i, so the
    // order of this list must be kept.
    auto observations = model::decode_lane_observation(request);
    if (!observations) return std::unexpected(std::move(observations.error()));
    std::vector<spaces::ValueTree> actions;
    actions.reserve(observations->size());
    for (const auto& observation : *observations) {
      actions.push_back(spaces::ValueTree::discrete(examples::cartpole_policy(observation)));
    }
    return actions;
  }
  // The chunk length is ignored: the answer is the same single action per lane that
  // predict_spec_less gives, wrapped in a PredictOutput with no replay frames.
  std::expected<model::PredictOutput, wire::ServiceError> predict_spec_less_chunked(
      model::ValidatedPredictRequest request, std::uint32_t) override {
    auto actions = predict_spec_less(std::move(request));
    if (!actions) return std::unexpected(std::move(actions.error()));
    return model::PredictOutput{.actions = std::move(*actions), .replay_frames = {}};
  }
  bool can_fuse() const noexcept override { return false; }
  std::expected<void, wire::ServiceError> on_episode_end() override { return {}; }
  std::expected<void, wire::ServiceError> on_close() override { return {}; }

 private:
  static wire::ServiceError spec_less_only() {
    return wire::ServiceError::internal("the balancing model answers spec-less predicts only");
  }
};

// The casts to long long and unsigned long long match the printf formats whatever type the
// fixed-width integers have on the platform. An episode with neither flag set prints as "ended".
void print_run(const runtime::RouteRunOutput& output) {
  for (const auto& episode : output.episodes) {
    std::printf("episode %lld: %lld steps, return %.1f, %s, %lld ms\n", static_cast<long long>(episode.ordinal),
                static_cast<long long>(episode.steps), episode.cumulative_reward,
                episode.terminated ? "terminated" : (episode.truncated ? "truncated" : "ended"),
                static_cast<long long>(episode.duration_ms));
  }
  // The column widths here are the same as in the row format below; change both together or the
  // table no longer lines up.
  std::printf("%-30s %-8s %-14s %8s %10s %10s %10s\n", "telemetry op", "comp.", "metric", "count", "mean", "p50",
              "p99");
  for (const auto& row : output.telemetry.rows) {
    std::printf("%-30s %-8s %-14s %8llu %10.4f %10.4f %10.4f\n", row.op.c_str(), row.component.c_str(),
                row.metric.c_str(), static_cast<unsigned long long>(row.count), row.mean, row.p50, row.p99);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // strtoull returns 0 for text that isn't a number, so "abc" ends in the usage message just as
  // "0" does.
  const std::uint64_t episodes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 3;
  if (episodes == 0) {
    std::fprintf(stderr, "usage: cartpole_native_local_run [episodes], episodes at least 1\n");
    return 2;
  }
  // The server gets a runtime of its own, so it keeps answering on its worker threads while main
  // blocks on the model run.
  auto server_runtime =
      base::Runtime::create({.name_prefix = "cartpole-srv", .worker_threads = 2, .blocking_threads = 1});
  auto model_runtime =
      base::Runtime::create({.name_prefix = "cartpole-run", .worker_threads = 2, .blocking_threads = 1});
  if (!server_runtime || !model_runtime) {
    std::fprintf(stderr, "failed to start the runtimes\n");
    return 1;
  }
  // One lane, and port 0 to let the system pick a free one. The real port is known only from the
  // started server, so the address is built after this succeeds.
  auto server = examples::start_cartpole_server(**server_runtime, 1, 0);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  const std::string address = "tcp://127.0.0.1:" + std::to_string(server->port());
  std::printf("serving CartPole-v1 on %s; running the balancing model locally for %llu episode(s)\n",
              address.c_str(), static_cast<unsigned long long>(episodes));
  // Taken before serve() consumes the server by move; afterwards this handle is how main asks it
  // to stop.
  const wire::Lifecycle lifecycle = server->lifecycle();
  (*server_runtime)->spawn([](asio::awaitable<wire::ServeResult> serving) -> asio::awaitable<void> {
    // The awaitable is a parameter of the lambda, not a capture. Parameters are moved into the
    // coroutine frame and live as long as it does, while captures would die with the temporary
    // lambda at the end of the spawn statement.
    co_await std::move(serving);
  }(std::move(*server).serve()));

  runtime::LocalRunOptions options;
  // This limit is what ends the run: with 3, the blocking call below returns after three completed
  // episodes unless it fails first.
  options.max_episodes = episodes;
  options.env_address = wire::UrlEndpoint{address};
  auto engine = model::engine_new(**model_runtime, std::make_shared<BalancingModel>());
  // The result has two layers: the outer one tells whether block_on itself worked, the inner one
  // whether the model run did. Both must hold before the output may be read.
  auto run = (*model_runtime)->block_on(runtime::run_local_model(engine, std::move(options), base::CancelSignal()));

  // Requested before the result is looked at, so that a failed run stops the server too.
  lifecycle.request_shutdown("local run finished");
  // gRPC completes client calls on its own threads, and those completions may still need the model
  // runtime. Waiting up to five seconds comes before its shutdown for that reason.
  wire::wait_for_client_calls(std::chrono::seconds(5));
  model_runtime->get()->shutdown();
  server_runtime->get()->shutdown();
  // The outer layer is tested first, because reading *run when it holds an error would be
  // undefined behaviour. The message is picked in the same order.
  if (!run || !*run) {
    std::fprintf(stderr, "local run failed: %s\n",
                 !run ? run.error().message().c_str() : run->error().message().c_str());
    return 1;
  }
  // Printing waits until both runtimes are down, and by now both layers are known to hold a value.
  print_run(**run);
  return 0;
}
