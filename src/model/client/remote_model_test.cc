// RemoteModel's route: lazy resolution, request ids and episodes, the
// replay buffer, the reply checks and close; over a scripted model service
// that records every request, and end to end over the real model server.
#include "model/client/remote_model.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "model/client/testing/model_server_fixture.h"
#include "model/client/testing/scripted_model_service.h"
#include "model/testing/engine_test_routes.h"
#include "spaces/value_test_support.h"
#include "wire/handshake.h"
#include "wire/leaf_codec.h"

namespace tavrel::model {
namespace remote_model_test {

namespace pb = wire::model_pb;
using testing::ScriptedModelService;
using JoinAction = ScriptedModelService::JoinAction;
using Item = ScriptedModelService::JoinStreamItem;

// The contract, the scripted frames and the decoding of recorded observations all use this one
// spec. If they differed, a frame could fail to decode for reasons the test did not intend.
spaces::SpaceSpec five() { return spaces::testing::discrete_record(5); }

wire::EnvContract discrete_contract() {
  wire::EnvContract contract;
  contract.id = "scripted-env";
  contract.observation_space = five();
  contract.action_space = five();
  contract.num_envs = 1;
  return contract;
}

// One action frame holding `values` as its lanes.
wire::spaces_pb::SpaceValue frame_of(std::vector<std::int64_t> values) {
  // Each value becomes a lane of its own, so frame_of({3}) is a one-lane frame and frame_of({1,
  // 2}) a two-lane one, which a single-env route must reject. It is not a chunk of two steps: a
  // chunk is several frames in one reply.
  std::vector<spaces::ValueTree> lanes;
  for (auto v : values) lanes.push_back(spaces::ValueTree::discrete(v));
  return wire::encode_space_value(lanes, five()).value();
}

std::int64_t action_value(const std::expected<spaces::ValueTree, wire::ServiceError>& action) {
  // The error is only streamed when the check fails, so error() is not called on a result that
  // holds a value. A failure then returns -1, which no test here expects as an action, so the
  // caller's comparison fails as well.
  EXPECT_TRUE(action.has_value()) << action.error().message();
  if (!action) return -1;
  const auto* value = action->as_discrete();
  return value ? *value : -1;
}

class RemoteModelTest : public testing::ScriptedModelServerFixture {
 protected:
  void SetUp() override {
    testing::ScriptedModelServerFixture::SetUp();
    // Predicts are answered from `predict_replies` in turn (one frame of
    // value 0 once they run out); everything else with its matching reply.
    service_->set_script([this](const pb::JoinRequest& request, std::size_t) {
      auto reply = ScriptedModelService::matching_reply(request);
      if (std::holds_alternative<pb::PredictRequest>(request.kind)) {
        // The test body queues replies while this script takes them during request handling, so
        // both sides hold the mutex.
        std::lock_guard lock(replies_mutex_);
        if (!predict_replies_.empty()) {
          reply = predict_replies_.front();
          // A queued reply is built before the request exists, so it gets the id of the request it
          // answers only now.
          reply.request_id = request.request_id;
          predict_replies_.erase(predict_replies_.begin());
        } else {
          pb::PredictResponse body;
          body.actions.push_back(frame_of({0}));
          reply.kind = body;
        }
      }
      return JoinAction{{Item(std::move(reply))}, false, {}};
    });
  }

  // One call queues one reply, and the frames in it are the successive steps of a chunk. Replies
  // are used up in the order they were queued, one per predict request and not one per predict
  // call.
  void reply_with_frames(std::vector<wire::spaces_pb::SpaceValue> frames) {
    pb::JoinResponse reply;
    pb::PredictResponse body;
    body.actions = std::move(frames);
    reply.kind = std::move(body);
    std::lock_guard lock(replies_mutex_);
    predict_replies_.push_back(std::move(reply));
  }
  void reply_with(pb::JoinResponse reply) {
    std::lock_guard lock(replies_mutex_);
    predict_replies_.push_back(std::move(reply));
  }

  RemoteModel connected_route() {
    auto route = run(remote_model_connect(host_port(), discrete_contract()));
    // A gtest ASSERT cannot be used in a function that returns a value, and there is no route to
    // hand back. The failure is recorded first, then the whole test process stops.
    if (!route) {
      ADD_FAILURE() << route.error().message();
      std::abort();
    }
    return std::move(*route);
  }
  std::expected<spaces::ValueTree, wire::ServiceError> predict(RemoteModel& route, std::int64_t observation = 1) {
    return run(remote_model_predict(route, spaces::ValueTree::discrete(observation)));
  }
  // The ids are in the order the service recorded the requests, so a test can compare the complete
  // sequence and notice an extra or missing one.
  std::vector<std::string> ids_seen() {
    std::vector<std::string> ids;
    for (const auto& request : service_->requests_seen()) ids.push_back(request.request_id);
    return ids;
  }

  std::mutex replies_mutex_;
  std::vector<pb::JoinResponse> predict_replies_;
};

TEST_F(RemoteModelTest, APredictBeforeResetSendsNothing) {
  // The route is connected but has no episode yet. The refusal comes before the adapter is
  // resolved, so not even that request is recorded.
  auto route = connected_route();
  auto refused = predict(route);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "internal error: call reset() before predict()");
  EXPECT_TRUE(service_->requests_seen().empty());
}

TEST_F(RemoteModelTest, TheFirstPredictResolvesOnceAndIdsCountAcrossEpisodes) {
  auto route = connected_route();
  // Set before the first predict, because the horizon travels in the resolve request and that is
  // sent once for the route.
  route.execution_horizon = 4;
  remote_model_reset(route, 7);
  // Copied by value, since the reset further down gives the route a new episode id.
  const std::string first_episode = *route.episode_id();
  EXPECT_EQ(action_value(predict(route)), 0);
  EXPECT_EQ(action_value(predict(route)), 0);
  remote_model_reset(route, std::nullopt);
  const std::string second_episode = *route.episode_id();
  EXPECT_NE(first_episode, second_episode);
  EXPECT_EQ(action_value(predict(route)), 0);

  const std::string& env = route.env_id();
  // Three predicts over two episodes number 1, 2 and 3: a reset does not restart the count. The
  // resolve request has a fixed suffix and takes no number.
  EXPECT_EQ(ids_seen(), (std::vector<std::string>{env + ":resolve_adapter", env + ":predict:1", env + ":predict:2",
                                                  env + ":predict:3"}));
  auto seen = service_->requests_seen();
  const auto& resolve = std::get<pb::ResolveAdapterRequest>(seen[0].kind);
  EXPECT_EQ(resolve.execution_horizon, 4u);
  EXPECT_EQ(resolve.selected_workflow_edition, wire::supported_editions().front());
  ASSERT_TRUE(resolve.env_spec.has_value());
  EXPECT_EQ(resolve.env_spec->id, "scripted-env");
  // The request id is carried a second time inside the context, next to the session and env ids,
  // and must match the one on the envelope.
  EXPECT_EQ(resolve.context, (pb::AdapterContext{route.session_id(), env, env + ":resolve_adapter"}));
  struct Expected {
    std::string episode;
    std::optional<std::int64_t> seed;
  };
  // Row i belongs to request i + 1, as request 0 is the resolve. The seed is repeated on every
  // predict of its episode, and a reset without one clears it: 7, 7, then none.
  const Expected predicts[] = {{first_episode, 7}, {first_episode, 7}, {second_episode, std::nullopt}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& request = std::get<pb::PredictRequest>(seen[i + 1].kind);
    ASSERT_EQ(request.episode_info.size(), 1u);
    EXPECT_EQ(request.episode_info[0].episode_id, predicts[i].episode) << i;
    EXPECT_EQ(request.episode_info[0].seed, predicts[i].seed) << i;
    EXPECT_EQ(request.context->session_id, route.session_id());
    // The observation went as one lane.
    auto observation = wire::decode_space_value(request.observation, five(), 1);
    ASSERT_TRUE(observation.has_value());
    EXPECT_EQ(*(*observation)[0].as_discrete(), 1);
  }
}

TEST_F(RemoteModelTest, AChunkServesTheNextPredictsLocallyUntilItRunsOutOrAResetDropsIt) {
  auto route = connected_route();
  remote_model_reset(route, std::nullopt);
  // The first predict fetches all three frames, returns 1 and leaves 2 and 3 in the replay buffer.
  reply_with_frames({frame_of({1}), frame_of({2}), frame_of({3})});
  EXPECT_EQ(action_value(predict(route)), 1);
  EXPECT_EQ(route.replay_buffer().size(), 2u);
  // A predict served from the buffer ignores its observation: passing 4 here still yields the
  // frame fetched earlier, and nothing is sent.
  EXPECT_EQ(action_value(predict(route, 4)), 2);
  EXPECT_EQ(action_value(predict(route, 4)), 3);
  EXPECT_EQ(ids_seen().size(), 2u) << "resolve and one predict";
  // A chunk of two, so that after the next predict one frame, value 2, is still waiting when the
  // reset comes.
  reply_with_frames({frame_of({4}), frame_of({2})});
  EXPECT_EQ(action_value(predict(route, 3)), 4);
  ASSERT_EQ(ids_seen().size(), 3u);
  // This is the fourth predict call but only the second predict request. The number counts what
  // was sent, not the steps taken.
  EXPECT_EQ(ids_seen().back(), route.env_id() + ":predict:2");
  // A reset drops the queued frame: the next predict asks again.
  remote_model_reset(route, 5);
  EXPECT_TRUE(route.replay_buffer().empty());
  // The script has no queued replies left and answers 0. A frame that survived the reset would
  // have returned 2 instead.
  EXPECT_EQ(action_value(predict(route)), 0);
  auto seen = service_->requests_seen();
  // One resolve and three predict requests, for five predict calls in all.
  ASSERT_EQ(seen.size(), 4u);
  const auto& request = std::get<pb::PredictRequest>(seen.back().kind);
  EXPECT_EQ(request.episode_info[0].episode_id, *route.episode_id());
  EXPECT_EQ(request.episode_info[0].seed, 5);
}

TEST_F(RemoteModelTest, FramesBeforeABadOneStayQueued) {
  auto route = connected_route();
  remote_model_reset(route, std::nullopt);
  // The second frame carries two lanes' worth of actions.
  reply_with_frames({frame_of({3}), frame_of({1, 2}), frame_of({4})});
  // The first frame decodes well, but the call still reports the error of the second. The good
  // frame is kept for the next predict instead of being returned here.
  auto failed = predict(route);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<wire::ServiceError::Internal>()) << failed.error().message();
  EXPECT_TRUE(failed.error().message().starts_with("internal error: ")) << failed.error().message();
  // Taken after the failed call, so the count already includes the resolve and that predict. The
  // next predict must leave it unchanged.
  const auto sent = ids_seen().size();
  EXPECT_EQ(action_value(predict(route)), 3) << "the frame before the bad one";
  EXPECT_EQ(ids_seen().size(), sent) << "served without a request";
  EXPECT_TRUE(route.replay_buffer().empty()) << "frames after the bad one were dropped";

  // A well-formed predict reply without a single frame. The buffer is empty at this point, so the
  // request really goes out and the empty list has to be reported as an error.
  reply_with_frames({});
  auto empty = predict(route);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "internal error: predict returned no actions for a single-env route");
}

TEST_F(RemoteModelTest, AFailedResolveIsRetriedFirstAndAPredictErrorKeepsTheRouteUsable) {
  int resolves = 0;
  service_->set_script([&resolves](const pb::JoinRequest& request, std::size_t) {
    auto reply = ScriptedModelService::matching_reply(request);
    // The counter only moves for resolve requests, because the kind is tested first. The first one
    // therefore fails and later ones get the matching reply.
    if (std::holds_alternative<pb::ResolveAdapterRequest>(request.kind) && resolves++ == 0) {
      reply.kind = pb::ModelError{2, "no route yet", false, ""};
    }
    if (std::holds_alternative<pb::PredictRequest>(request.kind)) {
      pb::PredictResponse body;
      body.actions.push_back(frame_of({2}));
      reply.kind = body;
    }
    return JoinAction{{Item(std::move(reply))}, false, {}};
  });
  auto route = connected_route();
  remote_model_reset(route, std::nullopt);
  auto failed = predict(route);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "model error: no route yet");
  // The failed resolve must not mark the route as resolved, or the next predict would skip the
  // step that it still needs.
  EXPECT_FALSE(route.adapter_resolved());
  EXPECT_EQ(action_value(predict(route)), 2);
  const std::string& env = route.env_id();
  // The failed attempt stopped at the resolve and used up no predict number, so the first predict
  // that is sent is still number 1.
  EXPECT_EQ(ids_seen(), (std::vector<std::string>{env + ":resolve_adapter", env + ":resolve_adapter",
                                                  env + ":predict:1"}));
}

TEST_F(RemoteModelTest, CloseReleasesOnlyAResolvedRouteAndDoesSoEachTime) {
  auto route = connected_route();
  // Closing before any predict succeeds without a request, because the adapter is only resolved by
  // the first predict.
  ASSERT_TRUE(run(remote_model_close(route)).has_value());
  EXPECT_TRUE(service_->requests_seen().empty()) << "nothing to release";
  remote_model_reset(route, std::nullopt);
  ASSERT_TRUE(predict(route).has_value());
  ASSERT_TRUE(run(remote_model_close(route)).has_value());
  ASSERT_TRUE(run(remote_model_close(route)).has_value());
  auto seen = service_->requests_seen();
  // Resolve, predict and two releases. The releases are entries 2 and 3 and share one request id,
  // as it carries no counter.
  ASSERT_EQ(seen.size(), 4u);
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ(seen[i].request_id, route.env_id() + ":release_adapter");
    const auto& release = std::get<pb::ReleaseAdapterRequest>(seen[i].kind);
    EXPECT_EQ(release.reason, "remote model session complete");
  }
  // The route is still connected and resolved: predicts go on.
  EXPECT_TRUE(predict(route).has_value());
}

class RemoteModelServedTest : public testing::ModelServerFixture {};

TEST_F(RemoteModelServedTest, APredictReachesTheModelAndComesBackAsItsAction) {
  start_model_server_with();
  auto route = run(remote_model_connect(host_port(), unit_box_contract()));
  ASSERT_TRUE(route.has_value()) << route.error().message();
  remote_model_reset(*route, 7);
  auto action = run(remote_model_predict(*route, box_value(0.25, -0.5, 1.0)));
  ASSERT_TRUE(action.has_value()) << action.error().message();
  // The result is empty when the two values agree and otherwise describes the difference, so the
  // test wants no value here.
  auto differs = spaces::testing::value_difference(*action, box_value(0.25, -0.5, 1.0));
  EXPECT_FALSE(differs.has_value()) << "the echo model acts with its observation: " << differs.value_or("");
  auto again = run(remote_model_predict(*route, box_value(0.0, 0.0, 0.5)));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  differs = spaces::testing::value_difference(*again, box_value(0.0, 0.0, 0.5));
  EXPECT_FALSE(differs.has_value()) << differs.value_or("");
  // Read before the route is closed, so the last recorded call is the second predict. It must
  // still carry the id and seed given at the one reset above.
  auto calls = worker_->calls();
  ASSERT_EQ(worker_->count(testing::WorkerOp::Predict), 2u);
  ASSERT_TRUE(calls.back().episode.has_value());
  EXPECT_EQ(calls.back().episode->episode_id, *route->episode_id());
  EXPECT_EQ(calls.back().episode->seed, 7);
  EXPECT_TRUE(route->client().last_timing().endpoint_total_ns.has_value()) << "the server reports its time";
  auto closed = run(remote_model_close(*route));
  EXPECT_TRUE(closed.has_value()) << closed.error().message();
}

TEST_F(RemoteModelServedTest, AFrameStackedRouteHoldsOnlyTheEpisodeItsLaneRuns) {
  // The client never tells the server an episode ended: the server sees it
  // only as the lane's next episode starting.
  hook_->script(std::optional<ServedRoute>(testing::stacked_echo_route(4)));
  // Zero echo routes are queued, which leaves the stacked route scripted above as the only one for
  // the engine to resolve. It has to be scripted before the client connects and predicts.
  start_model_server_with("", 0);
  auto route = run(remote_model_connect(host_port(), unit_box_contract()));
  ASSERT_TRUE(route.has_value()) << route.error().message();
  constexpr int kEpisodes = 400;
  constexpr int kSteps = 2;
  // One output for each step, 400 * 2 = 800 in all, queued up front. The actions are all zeros
  // since only the count of held episodes matters here.
  for (int k = 0; k < kEpisodes * kSteps; ++k) {
    worker_->script_predict(LaneOutput(adapters::Value::tensor(spaces::testing::f32_tensor({0.0, 0.0, 0.0}))));
  }
  std::uint32_t most_held = 0;
  for (int episode = 0; episode < kEpisodes; ++episode) {
    remote_model_reset(*route, std::nullopt);
    for (int step = 0; step < kSteps; ++step) {
      auto action = run(remote_model_predict(*route, box_value(0.1 * step, 0.0, 0.0)));
      ASSERT_TRUE(action.has_value()) << "episode " << episode << ": " << action.error().message();
      // The count comes with the timing of the predict just made, so it is read after every step.
      // The highest one is kept, because a brief rise in the middle of the run would not show at
      // the end.
      const auto held = route->client().last_timing().held_episodes;
      ASSERT_TRUE(held.has_value());
      most_held = std::max(most_held, *held);
    }
  }
  // If finished episodes stayed in memory, the count would climb with the loop, up to 400. Exactly
  // 1 also proves that the running episode is counted.
  EXPECT_EQ(most_held, 1u) << "one lane: one episode's frame window at a time";
}

}  // namespace remote_model_test
}  // namespace tavrel::model
