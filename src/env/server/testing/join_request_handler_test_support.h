// A small service for the request-handler tests: a scriptable fake backend
// of N lanes (discrete observations and actions) inside a ServedEnv and an
// empty episode account, with builders of the requests the tests send.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_runtime_fixture.h"
#include "env/server/internal/join_request_handler.h"
#include "env/testing/fake_vector_env.h"
#include "spaces/value_test_support.h"
#include "wire/leaf_codec.h"

namespace tavrel::env::testing {

class HandlerTest : public base::RuntimeFixture {
 protected:
  // (Re)builds the service with `lanes` lanes and the contract's autoreset mode.
  void serve(std::uint64_t lanes, std::int32_t autoreset_mode = wire::kAutoresetDisabled) {
    auto backend = std::make_unique<FakeVectorEnv>(lanes, spaces::testing::discrete_record(2),
                                                   spaces::testing::discrete_record(2),
                                                   spaces::ValueTree::discrete(0));
    fake_ = backend.get();
    wire::EnvContract contract;
    contract.autoreset_mode = autoreset_mode;
    env_ = std::make_shared<Guarded<ServedEnv>>(std::move(backend), contract, spaces::ValidationPolicy::Warn);
    tracker_ = std::make_shared<Guarded<EpisodeTracker>>();
    lanes_ = lanes;
  }

  wire::env_pb::JoinResponse handle(wire::env_pb::JoinRequest request,
                                    EnvVariant variant = EnvVariant::Vectorized) {
    return run(handle_join_request(variant, std::move(request), env_, tracker_));
  }

  template <class Body>
  static wire::env_pb::JoinRequest request_of(Body body, std::string id = "req-1") {
    wire::env_pb::JoinRequest request;
    request.request_id = std::move(id);
    request.kind = std::move(body);
    return request;
  }

  static wire::env_pb::ResetRequest reset_of(std::vector<std::uint32_t> env_indices, std::vector<std::int64_t> seeds,
                                             std::vector<std::string> episode_ids = {}) {
    wire::env_pb::ResetRequest reset;
    reset.env_indices = std::move(env_indices);
    reset.seeds = std::move(seeds);
    reset.episode_ids = std::move(episode_ids);
    return reset;
  }

  // A step of every lane with action 0.
  wire::env_pb::StepRequest step_of(std::vector<std::string> episode_ids = {}) const {
    std::vector<spaces::ValueTree> actions(lanes_, spaces::ValueTree::discrete(0));
    wire::env_pb::StepRequest step;
    step.action = *wire::encode_space_value(actions, spaces::testing::discrete_record(2));
    step.episode_ids = std::move(episode_ids);
    return step;
  }

  static const wire::env_pb::EnvError& error_of(const wire::env_pb::JoinResponse& reply) {
    static const wire::env_pb::EnvError none{};
    auto* error = std::get_if<wire::env_pb::EnvError>(&reply.kind);
    EXPECT_NE(error, nullptr) << "reply kind index " << reply.kind.index();
    return error ? *error : none;
  }

  static std::vector<std::string> ids_of(const std::vector<wire::env_pb::EpisodeMetadata>& episodes) {
    std::vector<std::string> ids;
    for (const auto& episode : episodes) ids.push_back(episode.episode_id);
    return ids;
  }

  FakeVectorEnv* fake_ = nullptr;
  ServedEnvHandle env_;
  TrackerHandle tracker_;
  std::uint64_t lanes_ = 1;
};

}  // namespace tavrel::env::testing
