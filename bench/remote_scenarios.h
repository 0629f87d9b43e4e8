// The scenarios of the remote environment benchmarks: their spaces and
// values, a backend that hands out preallocated observations (no per-step
// work, so the figures show transport and codec), serving it with the real
// environment service, and a probe of the real message sizes over a raw
// Join call with the requests RemoteEnv builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "base/runtime.h"
#include "env/remote/internal/remote_env_requests.h"
#include "env/server/env_server.h"
#include "env/vector_env.h"
#include "spaces/space_spec.h"
#include "spaces/tensor.h"
#include "wire/endpoint.h"
#include "wire/env_pb.h"
#include "wire/service_interfaces.h"
#include "wire/grpc_client_call.h"
#include "wire/leaf_codec.h"
#include "wire/proto_message.h"

namespace tavrel::bench {

namespace tb = tavrel::base;
namespace te = tavrel::env;
namespace ts = tavrel::spaces;
namespace tw = tavrel::wire;
namespace env_pb = tw::env_pb;

// ---- The backend ---------------------------------------------------------------

// One scenario: the spaces, the lane count, and the observation and action
// every lane uses.
struct Scenario {
  std::string id;
  std::uint64_t lanes = 1;
  ts::SpaceSpec observation_space;
  ts::SpaceSpec action_space;
  ts::ValueTree observation;
  ts::ValueTree action;
};

inline ts::ValueTree box_of(std::vector<std::byte> bytes, std::vector<std::int64_t> shape, ts::DType dtype) {
  return ts::ValueTree::tensor(std::move(*ts::tensor_from_vec(std::move(bytes), std::move(shape), dtype)));
}

inline ts::ValueTree float_box(std::size_t count) {
  std::vector<std::byte> bytes(count * sizeof(float));
  for (std::size_t i = 0; i < count; ++i) {
    const float v = 0.25f * static_cast<float>(i);
    std::memcpy(bytes.data() + i * sizeof(float), &v, sizeof(float));
  }
  return box_of(std::move(bytes), {static_cast<std::int64_t>(count)}, ts::DType::Float32);
}

inline ts::ValueTree byte_box(std::vector<std::int64_t> shape) {
  std::size_t count = 1;
  for (auto d : shape) count *= static_cast<std::size_t>(d);
  std::vector<std::byte> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::byte>(i * 31u);
  return box_of(std::move(bytes), std::move(shape), ts::DType::Uint8);
}

inline Scenario small_float_scenario() {
  auto space = *ts::box_spec({8}, ts::DType::Float32, ts::UniformBounds{-10.0, 10.0});
  return {"bench-f32x8", 1, space, space, float_box(8), float_box(8)};
}

inline Scenario image_scenario() {
  return {"bench-84x84x3", 16, *ts::box_spec({84, 84, 3}, ts::DType::Uint8, ts::IntUniformBounds{0, 255}),
          *ts::discrete_spec(4, 0, ts::DType::Int64), byte_box({84, 84, 3}), ts::ValueTree::discrete(1)};
}

constexpr std::size_t kLargeBytes = std::size_t{64} << 20;

inline Scenario large_reset_scenario() {
  return {"bench-64mib", 1, *ts::box_spec({4096, 4096, 4}, ts::DType::Uint8, ts::IntUniformBounds{0, 255}),
          *ts::discrete_spec(2, 0, ts::DType::Int64), byte_box({4096, 4096, 4}), ts::ValueTree::discrete(0)};
}

// Answers every operation with copies of one preallocated observation per
// lane; a copy shares the tensor's storage, so no step touches the bytes.
class FixedEnv final : public te::VectorEnv {
 public:
  explicit FixedEnv(const Scenario& scenario)
      : observation_space_(scenario.observation_space),
        action_space_(scenario.action_space),
        observations_(scenario.lanes, scenario.observation),
        rewards_(scenario.lanes, 1.0),
        flags_(scenario.lanes, false) {}

  std::uint64_t num_envs() const override { return observations_.size(); }
  const ts::SpaceSpec& observation_space() const override { return observation_space_; }
  const ts::SpaceSpec& action_space() const override { return action_space_; }
  tw::JoinTiming& phase_timings() override { return timings_; }

  asio::awaitable<te::BackendResult<te::VectorReset>> reset(std::vector<std::uint64_t>, std::optional<tw::InfoMap>,
                                                            std::vector<std::int32_t>, std::int64_t) override {
    te::VectorReset result;
    result.observations = observations_;
    co_return result;
  }

  asio::awaitable<te::BackendResult<te::VectorStep>> step(std::vector<ts::ValueTree>, std::int64_t) override {
    te::VectorStep result;
    result.observations = observations_;
    result.rewards = rewards_;
    result.terminated = flags_;
    result.truncated = flags_;
    co_return result;
  }

  asio::awaitable<te::BackendResult<te::RenderFrame>> render(std::optional<std::uint32_t>, std::int64_t) override {
    co_return te::RenderFrame{};
  }

  asio::awaitable<te::BackendResult<std::vector<te::EpisodeRecord>>> close() override {
    co_return std::vector<te::EpisodeRecord>{};
  }

 private:
  ts::SpaceSpec observation_space_;
  ts::SpaceSpec action_space_;
  tw::JoinTiming timings_;
  std::vector<ts::ValueTree> observations_;
  std::vector<double> rewards_;
  std::vector<bool> flags_;
};

// ---- Serving it ------------------------------------------------------------------

// The real environment service around a FixedEnv on a free loopback port,
// its calls on `runtime`.
// `relay`: connections through the relay that refuses oversized messages
// at their prefix, as every server has them (off only to measure its cost).
inline std::optional<te::EnvServer> serve(tb::Runtime& runtime, const Scenario& scenario, bool relay = true) {
  te::EnvServerSpec spec;
  spec.grpc.relay_connections = relay;
  spec.backend = std::make_unique<FixedEnv>(scenario);
  spec.contract.id = scenario.id;
  spec.contract.observation_space = scenario.observation_space;
  spec.contract.action_space = scenario.action_space;
  spec.contract.num_envs = scenario.lanes;
  spec.contract.autoreset_mode = tw::kAutoresetNextStep;
  spec.address = "127.0.0.1:0";
  auto served = te::EnvServer::bind(runtime.executor(), std::move(spec));
  if (!served) return std::nullopt;
  return std::move(*served);
}

inline tw::Endpoint endpoint_of(const te::EnvServer& served) {
  return tw::UrlEndpoint{"127.0.0.1:" + std::to_string(served.port())};
}

inline std::unique_ptr<tb::Runtime> bench_runtime(std::size_t workers = 2) {
  return std::move(*tb::Runtime::create({.name_prefix = "bench", .worker_threads = workers}));
}

// ---- The probe of real message sizes ------------------------------------------

// What one reset and one step of a scenario look like on the wire.
struct WireSizes {
  std::size_t step_request = 0;
  std::size_t step_reply = 0;
  // The whole encoding of the reset reply, as the service sent it.
  std::vector<std::byte> reset_reply;
};

// Resets and steps every lane once over a raw Join call to a fresh server,
// with the requests RemoteEnv builds (fresh episode ids, the client's
// request id form), and measures their encodings and those of the replies.
inline std::optional<WireSizes> probe_sizes(const Scenario& scenario) {
  auto runtime = bench_runtime();
  auto served = serve(*runtime, scenario);
  if (!served) return std::nullopt;
  std::optional<WireSizes> sizes;
  {
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(served->port()),
                                             grpc::InsecureChannelCredentials(), tw::client_channel_arguments());
    auto [sender, receiver] = tb::make_bounded_channel<env_pb::JoinRequest>(4);
    auto opened = runtime->block_on(tw::bidi_call<env_pb::JoinResponse, env_pb::JoinRequest>(
        channel, tw::EnvServiceMessages::kJoinPath, {}, std::move(receiver)));
    if (opened && *opened) {
      auto replies = std::move((*opened)->message);
      std::vector<std::string> episode_ids(scenario.lanes);
      env_pb::JoinRequest reset;
      reset.request_id = "grpc-req-1";
      reset.kind = te::reset_request_new(std::nullopt, {}, {}, te::mint_reset_episode_ids(episode_ids, {}), 0);
      std::vector<ts::ValueTree> actions(scenario.lanes, scenario.action);
      env_pb::JoinRequest step;
      step.request_id = "grpc-req-2";
      step.kind = te::step_request_new(*tw::encode_space_value(actions, scenario.action_space), episode_ids, 0);
      const std::size_t step_request_bytes = env_pb::encode_join_request(step).size();
      // The channel holds both, so neither send waits.
      const bool queued =
          sender.try_send(std::move(reset)).has_value() && sender.try_send(std::move(step)).has_value();
      auto reset_reply = runtime->block_on(replies.next());
      auto step_reply = runtime->block_on(replies.next());
      if (queued && reset_reply && *reset_reply && **reset_reply && step_reply && *step_reply && **step_reply &&
          (***reset_reply).kind.index() == 1 && (***step_reply).kind.index() == 2) {
        sizes.emplace();
        sizes->step_request = step_request_bytes;
        sizes->step_reply = tw::proto::encode_to_vector(***step_reply).size();
        sizes->reset_reply = tw::proto::encode_to_vector(***reset_reply);
      }
      sender = tb::make_bounded_channel<env_pb::JoinRequest>(1).first;  // ends our side of the stream
    }
  }
  served->stop();
  runtime->shutdown();
  return sizes;
}

// The probe's figures for `scenario`, taken once per run so that a RemoteEnv
// case and its baseline use the same sizes; nullptr when the probe failed.
inline const WireSizes* wire_sizes(const Scenario& scenario) {
  static std::map<std::string, std::optional<WireSizes>> probed;
  auto found = probed.find(scenario.id);
  if (found == probed.end()) found = probed.emplace(scenario.id, probe_sizes(scenario)).first;
  return found->second ? &*found->second : nullptr;
}

}  // namespace tavrel::bench
