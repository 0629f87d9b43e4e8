// Fixtures of the service adapter tests: small spaces, values and wire
// actions, a served context around the scriptable fake backend, and a
// backend wrapper that moves a manual clock while the backend "works", so
// timings come out exact. Test code only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "env/server/internal/served_env.h"
#include "env/testing/fake_vector_env.h"
#include "spaces/value_test_support.h"
#include "wire/info_map.h"
#include "wire/leaf_codec.h"

namespace tavrel::env::adapters_testing {

namespace st = spaces::testing;
using spaces::ValueTree;
using testing::FakeVectorEnv;

// Observations: Box float32 [2] in [0, 1]. Actions: Box float32 [2] in [-1, 1].
inline spaces::SpaceSpec observation_space() {
  return st::box_record({2}, spaces::DType::Float32, spaces::UniformBounds{0.0, 1.0});
}
inline spaces::SpaceSpec action_space() {
  return st::box_record({2}, spaces::DType::Float32, spaces::UniformBounds{-1.0, 1.0});
}
inline ValueTree f32(double a, double b) { return ValueTree::tensor(st::f32_tensor({a, b})); }
inline ValueTree good_observation() { return f32(0.5, 0.5); }
inline ValueTree good_action() { return f32(0.0, 0.0); }

// `lanes` copies of `value`.
inline std::vector<ValueTree> lanes_of(std::uint64_t lanes, const ValueTree& value) {
  return std::vector<ValueTree>(lanes, value);
}

// The wire form of one action per lane.
inline wire::spaces_pb::SpaceValue wire_actions(const std::vector<ValueTree>& actions) {
  return wire::encode_space_value(actions, action_space()).value();
}

// The lanes of an encoded observation, decoded back.
inline std::vector<ValueTree> decoded_observations(const wire::spaces_pb::SpaceValue& value,
                                                   std::uint64_t lanes) {
  return wire::decode_space_value(value, observation_space(), lanes).value();
}

inline wire::EnvError env_error(wire::ErrorCode code, std::string message, bool recoverable) {
  return wire::EnvError{code, std::move(message), recoverable, std::nullopt};
}

// One conformance warning as it stands in the infos.
inline wire::InfoValue warning_entry(std::string kind, std::string path, std::string detail) {
  return wire::InfoValue(wire::InfoMap{{"kind", wire::InfoValue(std::move(kind))},
                                       {"path", wire::InfoValue(std::move(path))},
                                       {"detail", wire::InfoValue(std::move(detail))}});
}

// A served context around a fresh fake backend of `lanes` lanes; `fake`
// stays usable for scripting and inspection (the context owns it).
struct Served {
  explicit Served(std::uint64_t lanes,
                  spaces::ValidationPolicy policy = spaces::ValidationPolicy::Warn) {
    auto owned = std::make_unique<FakeVectorEnv>(lanes, observation_space(), action_space(),
                                                 good_observation());
    fake = owned.get();
    context = std::make_unique<ServedEnv>(std::move(owned), wire::EnvContract{}, policy);
  }
  // The same with the backend's work timed on `clock`.
  Served(std::uint64_t lanes, base::ManualClock& clock, std::chrono::nanoseconds work) {
    auto owned = std::make_unique<FakeVectorEnv>(lanes, observation_space(), action_space(),
                                                 good_observation());
    fake = owned.get();
    fake->time_work_on(clock, work);
    context = std::make_unique<ServedEnv>(std::move(owned), wire::EnvContract{}, spaces::ValidationPolicy::Warn);
  }

  ServedEnv& operator*() { return *context; }
  ServedEnv* operator->() { return context.get(); }

  FakeVectorEnv* fake = nullptr;
  std::unique_ptr<ServedEnv> context;
};

// A record that no adapter would leave behind, to show that one was cleared.
inline wire::JoinTiming stale_timing() {
  wire::JoinTiming timing;
  timing.decode_ns = 11;
  timing.user_ns = 22;
  timing.encode_ns = 33;
  timing.queue_ns = 44;
  timing.lane_skew_ns = 55;
  return timing;
}

inline wire::JoinTiming backend_phases(std::chrono::nanoseconds decode, std::chrono::nanoseconds encode,
                                       std::optional<std::uint64_t> lane_skew) {
  wire::JoinTiming phases;
  phases.decode_ns = static_cast<std::uint64_t>(decode.count());
  phases.encode_ns = static_cast<std::uint64_t>(encode.count());
  phases.user_ns = 999;  // not read by the adapters
  phases.lane_skew_ns = lane_skew;
  return phases;
}

}  // namespace tavrel::env::adapters_testing
