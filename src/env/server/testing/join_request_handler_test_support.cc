/*
 * Builds the state that the join request handler works on and calls the handler directly, with no
 * server or network between. serve creates the backend, context and episode tracker; handle then
 * passes requests to that same state, so later requests see what earlier ones left. The builders
 * and readers around them keep the tests short.
 */
#include "env/server/testing/join_request_handler_test_support.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tavrel::env::testing {

void HandlerTest::serve(std::uint64_t lanes, std::int32_t autoreset_mode) {
  auto backend = std::make_unique<FakeVectorEnv>(lanes, spaces::testing::discrete_record(2),
                                                 spaces::testing::discrete_record(2), spaces::ValueTree::discrete(0));
  fake_ = backend.get();
  wire::EnvContract contract;
  contract.autoreset_mode = autoreset_mode;
  env_ = std::make_shared<Guarded<ServedEnv>>(std::move(backend), contract, spaces::ValidationPolicy::Warn);
  // A new tracker with each new backend, so episodes from an earlier serve do not carry over.
  tracker_ = std::make_shared<Guarded<EpisodeTracker>>();
  // Remembered for step_of, which must send one action per lane; serve therefore comes before
  // step_of.
  lanes_ = lanes;
}

wire::env_pb::JoinResponse HandlerTest::handle(wire::env_pb::JoinRequest request, EnvVariant variant) {
  return run(handle_join_request(variant, std::move(request), env_, tracker_));
}

// The lists are passed on without comparing their lengths, so a test can also build a mismatched
// request.
wire::env_pb::ResetRequest HandlerTest::reset_of(std::vector<std::uint32_t> env_indices,
                                                 std::vector<std::int64_t> seeds,
                                                 std::vector<std::string> episode_ids) {
  wire::env_pb::ResetRequest reset;
  reset.env_indices = std::move(env_indices);
  reset.seeds = std::move(seeds);
  reset.episode_ids = std::move(episode_ids);
  return reset;
}

wire::env_pb::StepRequest HandlerTest::step_of(std::vector<std::string> episode_ids) const {
  std::vector<spaces::ValueTree> actions(lanes_, spaces::ValueTree::discrete(0));
  wire::env_pb::StepRequest step;
  step.action = *wire::encode_space_value(actions, spaces::testing::discrete_record(2));
  step.episode_ids = std::move(episode_ids);
  return step;
}

const wire::env_pb::EnvError& HandlerTest::error_of(const wire::env_pb::JoinResponse& reply) {
  // Static, so the fallback reference stays valid after the return. With it a reply of the wrong
  // kind records a failure and the test goes on, instead of dereferencing null. Otherwise the
  // reference points into `reply`, which the caller must keep alive.
  static const wire::env_pb::EnvError none{};
  auto* error = std::get_if<wire::env_pb::EnvError>(&reply.kind);
  EXPECT_NE(error, nullptr) << "reply kind index " << reply.kind.index();
  return error ? *error : none;
}

std::vector<std::string> HandlerTest::ids_of(const std::vector<wire::env_pb::EpisodeMetadata>& episodes) {
  std::vector<std::string> ids;
  for (const auto& episode : episodes) ids.push_back(episode.episode_id);
  return ids;
}

}  // namespace tavrel::env::testing
