// A small service for the request-handler tests: a scriptable fake backend
// of N lanes (discrete observations and actions) inside a ServedEnv and an
// empty episode account, with builders of the requests the tests send. The
// bodies are in join_request_handler_test_support.cc, compiled once into the
// test-support library.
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
  void serve(std::uint64_t lanes, std::int32_t autoreset_mode = wire::kAutoresetDisabled);

  wire::env_pb::JoinResponse handle(wire::env_pb::JoinRequest request,
                                    EnvVariant variant = EnvVariant::Vectorized);

  template <class Body>
  static wire::env_pb::JoinRequest request_of(Body body, std::string id = "req-1") {
    wire::env_pb::JoinRequest request;
    request.request_id = std::move(id);
    request.kind = std::move(body);
    return request;
  }

  static wire::env_pb::ResetRequest reset_of(std::vector<std::uint32_t> env_indices, std::vector<std::int64_t> seeds,
                                             std::vector<std::string> episode_ids = {});

  // A step of every lane with action 0.
  wire::env_pb::StepRequest step_of(std::vector<std::string> episode_ids = {}) const;

  static const wire::env_pb::EnvError& error_of(const wire::env_pb::JoinResponse& reply);

  static std::vector<std::string> ids_of(const std::vector<wire::env_pb::EpisodeMetadata>& episodes);

  FakeVectorEnv* fake_ = nullptr;
  ServedEnvHandle env_;
  TrackerHandle tracker_;
  std::uint64_t lanes_ = 1;
};

}  // namespace tavrel::env::testing
