// The model engine's own cost per predict: ModelHandler::predict on a
// served route, over a native worker that answers every call with the same
// constant action, against that worker's predict called directly in a loop.
// The difference is the engine: the hop to the blocking pool and back, the
// leaf decode, the observation adapters, the model-input bookkeeping and the
// action encoding.
//
// Cases: 1 lane observing a float32 Box(7) state; 16 lanes observing a
// 224x224x3 uint8 image (the image adapter passes it through at its size).
// Prints predicts per second with the p50 and p99 latency of each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "adapters/custom_input_provider.h"
#include "adapters/encoding_hooks.h"
#include "base/runtime.h"
#include "model/engine/model_engine.h"
#include "spaces/tensor.h"
#include "wire/leaf_codec.h"

namespace {

using namespace tavrel;

// Shared by the action tensor, the action space, the action plan and the state observation; all of
// them must agree on this width.
constexpr std::int64_t kActionWidth = 7;

// All zeros stands for no samples.
struct Figures {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// Sorts the caller's vector in place, so sample order is lost. Percentiles are picked by index
// with no interpolation: 1000 samples give p50 at index 500 and p99 at index 990. The rate divides
// the sample count by `total`, the wall time of the whole loop, so work between samples lowers it
// without showing in the percentiles. An empty input returns before the index arithmetic, where
// size() - 1 would wrap.
Figures figures_of(std::vector<double>& micros, std::chrono::steady_clock::duration total) {
  Figures figures;
  if (micros.empty()) return figures;
  std::sort(micros.begin(), micros.end());
  figures.p50_us = micros[micros.size() / 2];
  figures.p99_us = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  figures.per_second = static_cast<double>(micros.size()) / std::chrono::duration<double>(total).count();
  return figures;
}

// The byte count has to match the shape and dtype: 7 floats of 4 bytes make 28 bytes for shape
// {7}. The float values are copied into a byte vector because the tensor is built from raw bytes.
adapters::Value constant_action() {
  std::vector<float> values(kActionWidth, 0.25f);
  std::vector<std::byte> bytes(values.size() * sizeof(float));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return adapters::Value::tensor(spaces::tensor_from_vec(std::move(bytes), {kActionWidth}, spaces::DType::Float32).value());
}

// Answers every predict with the same action; no chunks, no batches.
class ConstantWorker final : public model::ModelWorker {
 public:
  // Ignores both the observation and the episode, so what it costs does not depend on the lane's
  // content.
  std::expected<model::LaneOutput, wire::ServiceError> predict(adapters::Value,
                                                              const wire::model_pb::EpisodeInfo*) override {
    return model::LaneOutput(action_);
  }
  std::expected<std::optional<model::LaneOutput>, wire::ServiceError> predict_chunk(
      adapters::Value, std::uint32_t, const wire::model_pb::EpisodeInfo*) override {
    // An empty optional inside a successful result: there is no chunk, yet it is not an error,
    // unlike the batch calls below.
    return std::optional<model::LaneOutput>();
  }
  bool has_chunk() const noexcept override { return false; }
  std::expected<std::vector<adapters::Value>, wire::ServiceError> predict_batch(std::vector<adapters::Value>) override {
    return std::unexpected(wire::ServiceError::internal("predict_batch not implemented"));
  }
  bool has_batch() const noexcept override { return false; }
  std::expected<std::vector<adapters::Value>, wire::ServiceError> predict_chunk_batch(std::vector<adapters::Value>,
                                                                                     std::uint32_t) override {
    return std::unexpected(wire::ServiceError::internal("predict_chunk_batch not implemented"));
  }
  bool has_chunk_batch() const noexcept override { return false; }
  std::expected<std::vector<spaces::ValueTree>, wire::ServiceError> predict_spec_less(
      model::ValidatedPredictRequest) override {
    return std::unexpected(wire::ServiceError::internal("spec-less predict not served here"));
  }
  std::expected<model::PredictOutput, wire::ServiceError> predict_spec_less_chunked(model::ValidatedPredictRequest,
                                                                                   std::uint32_t) override {
    return std::unexpected(wire::ServiceError::internal("spec-less predict not served here"));
  }
  bool can_fuse() const noexcept override { return false; }
  std::expected<void, wire::ServiceError> on_episode_end() override { return {}; }
  std::expected<void, wire::ServiceError> on_close() override { return {}; }

 private:
  // Built once per worker, so no predict pays for constructing the tensor; being const, it can't
  // be moved out by a call.
  const adapters::Value action_ = constant_action();
};

// Hands the engine a fixed served route on every configure.
class FixedRouteHook final : public model::ConfigureHook {
 public:
  explicit FixedRouteHook(model::ServedRoute route) : route_(std::move(route)) {}
  asio::awaitable<std::expected<std::optional<model::ServedRoute>, wire::ServiceError>> configure(
      const std::string&, const wire::EnvContract&) override {
    // Returns a copy and keeps route_, so every configure call gets the same complete route.
    co_return std::optional<model::ServedRoute>(route_);
  }

 private:
  model::ServedRoute route_;
};

adapters::NodePath path_of(std::string key) { return adapters::NodePath{{adapters::NodePathSegment(std::move(key))}}; }

// Also serves as the observation space of the state case. The constant action's 0.25 lies within
// the bounds of -1 to 1.
spaces::SpaceSpec action_space() {
  return spaces::SpaceSpec{{kActionWidth}, spaces::BoxKind{spaces::UniformBounds{-1.0, 1.0}}, spaces::DType::Float32};
}

// One actuator whose model_end equals model_width, so its range ends where the model's action
// vector ends.
adapters::ActionPlan passthrough_actions() {
  adapters::ActionPlan plan;
  adapters::ActuatorPlan actuator;
  actuator.model_end = kActionWidth;
  plan.actuators.push_back(actuator);
  plan.model_width = kActionWidth;
  return plan;
}

struct Case {
  std::string name;
  model::ServedRoute route;
  // The discrete value is only a placeholder; both case builders replace it with a lane that fits
  // their observation space.
  spaces::ValueTree lane = spaces::ValueTree::discrete(0);  // every lane observes this
  std::uint64_t lanes = 1;
  int predicts = 0;
};

// Fills in only what is particular to this case; run_case adds the action side, the hooks and the
// contract.
Case state_case() {
  Case c;
  c.name = "1 lane, float32 Box(7) state";
  adapters::StatePlan state;
  state.input_path = path_of("state");
  state.pieces.push_back(adapters::StatePiece{});
  c.route.plan.observations.emplace_back(std::move(state));
  c.route.observation_space = action_space();
  // The vector value-initializes its 28 bytes, so the lane observes seven 0.0 floats.
  std::vector<std::byte> bytes(kActionWidth * sizeof(float));
  c.lane = spaces::ValueTree::tensor(spaces::tensor_from_vec(std::move(bytes), {kActionWidth}, spaces::DType::Float32).value());
  c.predicts = 20000;
  return c;
}

// The key "image" has to be the same in the dict space, in the plan's paths and in the observed
// value, since it is what ties the three together.
Case image_case() {
  Case c;
  c.name = "16 lanes, uint8 224x224x3 image";
  spaces::SpaceSpec image{{224, 224, 3}, spaces::BoxKind{spaces::UniformBounds{0.0, 255.0}}, spaces::DType::Uint8};
  spaces::DictKind dict;
  // keys and spaces are filled in parallel: the entry at one index names the space at the same
  // index.
  dict.keys.push_back("image");
  dict.spaces.push_back(image);
  c.route.observation_space = spaces::SpaceSpec{{}, std::move(dict), spaces::DType::Unspecified};
  adapters::ImagePlan plan;
  plan.input_path = path_of("image");
  plan.source_path = path_of("image");
  c.route.plan.observations.emplace_back(std::move(plan));
  std::vector<std::byte> bytes(224 * 224 * 3);
  // A varying pattern instead of a flat image; the cast keeps the low eight bits, so i = 8 gives
  // 248 and i = 9 gives 279 - 256 = 23.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>(i * 31);
  spaces::ValueDict members;
  members.emplace("image",
                       spaces::ValueTree::tensor(spaces::tensor_from_vec(std::move(bytes), {224, 224, 3}, spaces::DType::Uint8).value()));
  c.lane = spaces::ValueTree::dict(std::move(members));
  c.lanes = 16;
  // With 1000 samples the p99 is the tenth largest, so a few slow predicts move it more than in
  // the state case.
  c.predicts = 1000;
  return c;
}

// Takes the case by value because it completes the route in place. Both loops are timed before
// anything is printed, so a case that fails part way adds no rows to the table.
void run_case(base::Runtime& runtime, Case c) {
  c.route.action_space = action_space();
  c.route.plan.action = passthrough_actions();
  c.route.input_hook = std::make_shared<adapters::NoCustomInputProvider>();
  c.route.action_hook = std::make_shared<adapters::UnchangedEncodingHooks>();
  auto contract = std::make_shared<wire::EnvContract>();
  // Copied from the route, so the contract and the served route describe the same spaces.
  contract->observation_space = c.route.observation_space;
  contract->action_space = c.route.action_space;

  auto worker = std::make_shared<ConstantWorker>();
  // The hook gets its own copy of the route, so every route field must be set before this line;
  // later changes to c.route would not reach the engine.
  auto engine = model::engine_new(runtime, worker, std::make_shared<FixedRouteHook>(c.route));
  auto routes = engine->adapter_routes();
  // The coroutine uses the lambda's reference captures, so the closure must outlive it; as a
  // temporary it lives until the end of this full expression, after block_on has returned.
  auto resolved = runtime.block_on([&]() -> asio::awaitable<std::expected<void, wire::ServiceError>> {
    auto resolving = routes->resolve_adapter("bench", *contract, 1);
    co_return co_await std::move(resolving);
  }());
  // Two layers of result: the outer one from block_on, the inner one from the resolve itself. The
  // outer must be tested first, as the inner exists only when it holds a value.
  if (!resolved || !*resolved) {
    std::fprintf(stderr, "%s: resolve failed\n", c.name.c_str());
    return;
  }

  model::ValidatedPredictRequest request;
  // The same id the route was resolved under above.
  request.env_id = "bench";
  request.request_id = "bench:predict";
  std::vector<spaces::ValueTree> lanes;
  for (std::uint64_t i = 0; i < c.lanes; ++i) {
    // One episode per lane, in lane order; the baseline loop below indexes this list by lane.
    request.episodes.push_back({"episode-" + std::to_string(i), std::nullopt});
    lanes.push_back(c.lane);
  }
  // Encoded once, outside both timed loops, so encoding the observation is in none of the figures.
  request.observation = wire::encode_space_value(lanes, *contract->observation_space).value().leaves;
  request.lanes = c.lanes;
  request.route_spec = contract;

  std::vector<double> engine_us;
  engine_us.reserve(c.predicts);
  const auto engine_start = std::chrono::steady_clock::now();
  for (int i = 0; i < c.predicts; ++i) {
    // predict consumes its request, so each round needs a new copy. It is made before `start`,
    // which keeps it out of the latencies, but it does count in the loop's total and so in
    // predicts per second.
    model::ValidatedPredictRequest copy = request;  // the leaves are shared, not copied
    const auto start = std::chrono::steady_clock::now();
    // The sample spans the whole block_on call, so handing the coroutine to the runtime and waking
    // this thread are part of the engine's latency.
    auto out = runtime.block_on([&]() -> asio::awaitable<std::expected<model::PredictOutput, wire::ServiceError>> {
      auto predicting = engine->predict(std::move(copy));
      co_return co_await std::move(predicting);
    }());
    engine_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!out || !*out) {
      std::fprintf(stderr, "%s: predict failed: %s\n", c.name.c_str(),
                   out ? (*out).error().message().c_str() : out.error().message().c_str());
      return;
    }
  }
  const Figures engine_figures = figures_of(engine_us, std::chrono::steady_clock::now() - engine_start);

  // The baseline: the same worker, one direct call per lane, no engine.
  std::vector<double> direct_us;
  direct_us.reserve(c.predicts);
  // A plain number will do, because the worker never looks at its input.
  const adapters::Value input = adapters::Value::number(0);
  const auto direct_start = std::chrono::steady_clock::now();
  for (int i = 0; i < c.predicts; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // One sample covers all lanes, matching what one engine predict answers: 16 worker calls per
    // sample in the image case.
    for (std::uint64_t lane = 0; lane < c.lanes; ++lane) {
      auto out = worker->predict(input, &request.episodes[lane]);
      if (!out) return;
    }
    direct_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  const Figures direct_figures = figures_of(direct_us, std::chrono::steady_clock::now() - direct_start);

  std::printf("| %s, ModelHandler::predict | %.0f | %.1f | %.1f |\n", c.name.c_str(), engine_figures.per_second,
              engine_figures.p50_us, engine_figures.p99_us);
  std::printf("| %s, worker predict directly | %.0f | %.2f | %.2f |\n", c.name.c_str(), direct_figures.per_second,
              direct_figures.p50_us, direct_figures.p99_us);
}

}  // namespace

int main() {
  auto runtime = base::Runtime::create({.name_prefix = "bench-model", .worker_threads = 2, .blocking_threads = 2});
  if (!runtime) {
    std::fprintf(stderr, "%s\n", runtime.error().message().c_str());
    return 1;
  }
  std::printf("| case | predicts per second | p50 µs | p99 µs |\n|---|---|---|---|\n");
  // The first dereference opens the result, the second the runtime it holds. Failures go to
  // stderr, so stdout keeps a well-formed table.
  run_case(**runtime, state_case());
  run_case(**runtime, image_case());
  return 0;
}
