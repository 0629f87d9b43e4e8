// The route driver's own cost per round: drive_route over endpoints that
// answer at once, with NoopHooks, against a loop that calls the same
// endpoints directly (predict, then step, nothing else). The difference is
// what the driver adds per round: the guarded calls, the route-state
// records and snapshots, the hook records and calls, and the telemetry.
// Both run on one thread of one io_context, so no thread hand-over is
// counted on either side.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include <asio.hpp>

#include "base/shared_bytes.h"
#include "runtime/noop_hooks.h"
#include "runtime/route_driver.h"

namespace {

using namespace tavrel;
using namespace tavrel::runtime;

// Shared by the episode length in InstantEnv, the loop in direct_rounds and both item counts, so
// changing it keeps the two sides comparable.
constexpr std::int64_t kRounds = 1000;

wire::spaces_pb::SpaceValue leaf_value(std::size_t bytes) {
  wire::spaces_pb::SpaceValue value;
  value.leaves.push_back(base::SharedBytes::copy_of(std::string(bytes, 'x')));
  return value;
}

// Ends the episode on lane 0 every kRounds steps.
class InstantEnv final : public EnvEndpoint {
 public:
  // The payload is built once here, so the timed replies only copy the ready value. It grows with
  // the lanes: 16 bytes for one lane, 1024 for 64.
  explicit InstantEnv(std::size_t lanes) : lanes_(lanes), observation_(leaf_value(16 * lanes)) {}

  // Leaves steps_ alone: the count runs from construction, not from the last reset.
  EndpointCall<EnvReply<wire::env_pb::ResetResponse>> reset(wire::env_pb::ResetRequest) override {
    EnvReply<wire::env_pb::ResetResponse> reply;
    reply.response.observation = observation_;
    co_return reply;
  }
  EndpointCall<EnvReply<wire::env_pb::StepResponse>> step(wire::env_pb::StepRequest request) override {
    EnvReply<wire::env_pb::StepResponse> reply;
    reply.response.observation = observation_;
    reply.response.rewards.assign(lanes_, 1.0);
    // The increment comes first, so step 999 leaves remainder 999 and reports nothing, while step
    // 1000 leaves 0 and reports the episode.
    if (++steps_ % kRounds == 0) {
      wire::env_pb::EpisodeMetadata done;
      // direct_rounds sends requests without episode ids, so the list must be checked before its
      // first entry is read.
      if (!request.episode_ids.empty()) done.episode_id = request.episode_ids[0];
      done.step_count = kRounds;
      done.terminated = true;
      reply.response.completed_episodes.push_back(std::move(done));
    }
    co_return reply;
  }
  EndpointCloseResult close(Duration) override { co_return std::expected<void, std::string>{}; }

 private:
  std::size_t lanes_;
  wire::spaces_pb::SpaceValue observation_;
  std::int64_t steps_ = 0;
};

class InstantModel final : public ModelEndpoint {
 public:
  explicit InstantModel(std::size_t lanes) : action_(leaf_value(4 * lanes)) {}

  // Hands the request's context back in the reply and returns exactly one action value for all
  // lanes, which direct_rounds takes with front().
  EndpointCall<PredictReply> predict(wire::model_pb::PredictRequest request) override {
    PredictReply reply;
    reply.response.context = std::move(request.context);
    reply.response.actions.push_back(action_);
    co_return reply;
  }
  EndpointCall<void> reset_adapter(wire::model_pb::ResetAdapterRequest) override {
    co_return std::expected<void, RuntimeError>{};
  }

 private:
  wire::spaces_pb::SpaceValue action_;
};

// Runs the coroutine to its end on the calling thread. co_spawn only queues it; run() then works
// until nothing is left, so the future is ready by the time get() is called. An exception thrown
// in the task comes out of get().
template <class T>
T run_on_this_thread(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  // The context is reused across iterations, and a run() that ended for lack of work leaves it
  // stopped. Without restart() the next run() would return at once and get() would wait forever.
  io.restart();
  io.run();
  return future.get();
}

// Builds new endpoints on each call, so the step count of InstantEnv starts at 0 for every run.
RouteContext context_for(std::size_t lanes) {
  RouteContext context;
  context.spec.session_id = "bench";
  context.spec.env_id = "bench-env";
  context.spec.env_component_id = "env";
  context.spec.model_component_id = "model";
  context.spec.num_envs = lanes;
  context.spec.env_contract.num_envs = static_cast<std::uint32_t>(lanes);
  // One lane: the driver resets; more: the environment does.
  context.spec.env_contract.autoreset_mode = static_cast<std::int32_t>(
      lanes == 1 ? wire::core_pb::WireAutoresetMode::DISABLED : wire::core_pb::WireAutoresetMode::NEXT_STEP);
  // Together with the episode that InstantEnv reports on step 1000, this limit is what ends a run
  // after kRounds rounds.
  context.spec.max_episodes = 1;
  context.spec.env_reset_timeout = Duration{300, 0};
  context.spec.model_predict_timeout = Duration{300, 0};
  context.spec.env_step_timeout = Duration{300, 0};
  context.spec.route_shutdown_timeout = Duration{5, 0};
  context.env = std::make_shared<InstantEnv>(lanes);
  context.model = std::make_shared<InstantModel>(lanes);
  context.hooks = std::make_shared<NoopHooks>();
  context.action_space = std::make_shared<wire::spaces_pb::SpaceSpec>();
  context.observation_space = std::make_shared<wire::spaces_pb::SpaceSpec>();
  return context;
}

// One run of kRounds rounds per iteration.
void BM_DriveRoute(benchmark::State& state) {
  const auto lanes = static_cast<std::size_t>(state.range(0));
  asio::io_context io;
  // Context, route state and telemetry store are made anew inside the timed loop, so their setup
  // is part of the result, spread over 1000 rounds.
  for (auto _ : state) {
    RouteContext context = context_for(lanes);
    RouteState route(context.spec);
    TelemetryStore store;
    auto output = run_on_this_thread(io, drive_route(context, route, store, base::CancelSignal()));
    // The item count below assumes kRounds rounds per iteration, so a failed or shorter run must
    // be flagged instead of yielding a false rate.
    if (!output || output->round_count != kRounds) state.SkipWithError("the run did not complete");
  }
  state.SetItemsProcessed(state.iterations() * kRounds);
}
// The argument sets more than payload size: with 1 lane context_for disables autoreset, with 64 it
// selects NEXT_STEP.
BENCHMARK(BM_DriveRoute)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);

// The baseline: the same endpoints, one predict and one step per round.
asio::awaitable<std::int64_t> direct_rounds(EnvEndpoint& env, ModelEndpoint& model, std::size_t lanes) {
  wire::env_pb::ResetRequest reset;
  auto resetting = env.reset(std::move(reset));
  auto first = co_await std::move(resetting);
  std::optional<wire::spaces_pb::SpaceValue> observation = std::move(first->response.observation);
  std::int64_t rounds = 0;
  for (std::int64_t i = 0; i < kRounds; ++i) {
    wire::model_pb::PredictRequest predict;
    predict.observation = observation;
    predict.episode_info.resize(lanes);
    auto predicting = model.predict(std::move(predict));
    auto reply = co_await std::move(predicting);
    wire::env_pb::StepRequest step;
    // Moving the action out is fine because the reply belongs to this round; InstantModel keeps
    // its own copy for the next.
    step.action = std::move(reply->response.actions.front());
    auto stepping = env.step(std::move(step));
    auto stepped = co_await std::move(stepping);
    observation = std::move(stepped->response.observation);
    ++rounds;
  }
  co_return rounds;
}

void BM_DirectCalls(benchmark::State& state) {
  const auto lanes = static_cast<std::size_t>(state.range(0));
  asio::io_context io;
  for (auto _ : state) {
    // A new environment per iteration makes the last of the 1000 steps build the episode record,
    // so the baseline pays for it once per run too.
    InstantEnv env(lanes);
    InstantModel model(lanes);
    // direct_rounds holds references to env and model; they stay valid because this call returns
    // only after the coroutine has finished.
    const std::int64_t rounds = run_on_this_thread(io, direct_rounds(env, model, lanes));
    benchmark::DoNotOptimize(rounds);
  }
  state.SetItemsProcessed(state.iterations() * kRounds);
}
BENCHMARK(BM_DirectCalls)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
