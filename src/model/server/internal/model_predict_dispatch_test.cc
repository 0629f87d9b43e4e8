// The predict kinds under the engine lock, over a real engine with the
// scripted native worker: which timing fields each outcome carries, and
// that the engine never runs two of them at once.
#include "model/server/internal/model_predict_dispatch.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "model/server/testing/model_dispatch_fixture.h"

namespace tavrel::model {
namespace model_predict_dispatch_test {

namespace pb = wire::model_pb;
using testing::predict_of;
using testing::predict_request;
using testing::WorkerOp;

// An empty `groups` still sets the grouped_predict kind, so the dispatch takes that arm and not
// the one for an unknown kind.
pb::JoinRequest grouped_request(std::vector<pb::PredictRequest> groups) {
  pb::JoinRequest request;
  request.kind = pb::GroupedPredictRequest{std::move(groups)};
  request.request_id = "grouped";
  return request;
}

class ModelPredictDispatch : public testing::ModelDispatchFixture {};

// The three dispatches depend on their order, because the failure below is scripted by call
// number. The served predict is the worker's call 1, the one for the unresolved "Z" never gets to
// the worker, so the last one is call 2.
TEST_F(ModelPredictDispatch, EachOutcomeCarriesTheTimesItMeasured) {
  resolve_served("A");

  auto served = dispatch(predict_request("A", {"ep-1"}), 2);
  const auto* response = std::get_if<pb::PredictResponse>(&served.kind);
  ASSERT_NE(response, nullptr) << wire::proto::debug_text(served);
  EXPECT_EQ(response->actions.size(), 1u);
  // These fields are 64-bit optionals and can share one list; held_episodes is a 32-bit one and is
  // checked on its own below.
  for (const auto& field : {served.endpoint_total_ns, served.queue_ns, served.decode_ns, served.user_ns,
                            served.adapter_ns, served.encode_ns, served.held_state_bytes}) {
    EXPECT_TRUE(field.has_value()) << wire::proto::debug_text(served);
  }
  EXPECT_TRUE(served.held_episodes.has_value());
  EXPECT_EQ(served.in_flight, std::optional<std::uint32_t>(2));

  auto unresolved = dispatch(predict_request("Z", {"ep-1"}));
  const auto* refused = std::get_if<pb::ModelError>(&unresolved.kind);
  ASSERT_NE(refused, nullptr) << wire::proto::debug_text(unresolved);
  EXPECT_EQ(*refused, (pb::ModelError{10, "model error: model env adapter was not resolved", false, ""}));
  EXPECT_TRUE(unresolved.queue_ns.has_value()) << "the preparation ran under the lock";
  // Without a route nothing is decoded, run or encoded, and those fields must stay absent: a zero
  // would read as a measured time.
  EXPECT_FALSE(unresolved.decode_ns || unresolved.user_ns || unresolved.adapter_ns || unresolved.encode_ns ||
               unresolved.held_episodes || unresolved.held_state_bytes)
      << wire::proto::debug_text(unresolved);

  worker_->fail_on_call(WorkerOp::Predict, 2, wire::ServiceError::model({"model blew up", false}));
  auto failed = dispatch(predict_request("A", {"ep-1"}));
  const auto* model_error = std::get_if<pb::ModelError>(&failed.kind);
  ASSERT_NE(model_error, nullptr) << wire::proto::debug_text(failed);
  EXPECT_EQ(model_error->code, 10);
  // Just the start of the message is fixed here, so text that follows the model's own error does
  // not break the test.
  EXPECT_TRUE(model_error->message.starts_with("model error: model blew up")) << model_error->message;
  EXPECT_FALSE(model_error->is_recoverable);
  // The model call did start, so the work up to and including it is reported along with the held
  // totals, unlike the unresolved case above.
  for (const auto& field : {failed.queue_ns, failed.decode_ns, failed.user_ns, failed.held_state_bytes}) {
    EXPECT_TRUE(field.has_value()) << wire::proto::debug_text(failed);
  }
  EXPECT_TRUE(failed.held_episodes.has_value());
  EXPECT_FALSE(failed.encode_ns.has_value()) << "no reply payload was built";
}

TEST_F(ModelPredictDispatch, GroupedPredictAlwaysReportsTheHeldTotals) {
  auto empty = dispatch(grouped_request({}));
  const auto* response = std::get_if<pb::GroupedPredictResponse>(&empty.kind);
  ASSERT_NE(response, nullptr) << wire::proto::debug_text(empty);
  EXPECT_TRUE(response->results.empty());
  // Nothing has been resolved or predicted yet, so the totals are zero, but they must be present:
  // an optional holding 0 differs from an empty one.
  EXPECT_EQ(empty.held_episodes, std::optional<std::uint32_t>(0));
  EXPECT_EQ(empty.held_state_bytes, std::optional<std::uint64_t>(0));

  resolve_served("A");
  // The groups differ in their route alone: "A" is served and "Z" was never resolved. Results come
  // in group order, so index 0 holds the actions and index 1 the error.
  auto mixed = dispatch(grouped_request({predict_of("A", {"ep-1"}), predict_of("Z", {"ep-1"})}));
  response = std::get_if<pb::GroupedPredictResponse>(&mixed.kind);
  ASSERT_NE(response, nullptr) << "a failing group never fails the whole request";
  ASSERT_EQ(response->results.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<pb::PredictResponse>(response->results[0].outcome));
  EXPECT_TRUE(std::holds_alternative<pb::ModelError>(response->results[1].outcome));
}

TEST_F(ModelPredictDispatch, HeldEpisodesBeyondTheFieldAreSaturated) {
  resolve_served("A");
  // 1 << 32 is 4294967296, one more than a 32-bit field can hold. A plain narrowing would report 0
  // held episodes; the reply must carry the maximum, 4294967295, while the 64-bit byte count
  // passes through unchanged.
  handler_->override_held_totals(std::pair<std::uint64_t, std::uint64_t>{1ull << 32, 12});
  auto reply = dispatch(predict_request("A", {"ep-1"}));
  EXPECT_EQ(reply.held_episodes, std::optional<std::uint32_t>(4294967295u));
  EXPECT_EQ(reply.held_state_bytes, std::optional<std::uint64_t>(12));
}

TEST_F(ModelPredictDispatch, PredictsQueueForTheEngineWhileRouteRequestsGoOn) {
  resolve_served("A");
  resolve_served("B");
  auto gate = worker_->gate_call(WorkerOp::Predict, 1);
  auto first = dispatch_async(predict_request("A", {"ep-a"}));
  // Needed before the second predict is sent: it proves that A is inside its model call and so
  // holds the engine lock. Otherwise B could take the lock first and be the call stopped at the
  // gate.
  gate->wait_until_reached();

  const auto second_sent = std::chrono::steady_clock::now();
  auto second = dispatch_async(predict_request("B", {"ep-b"}));
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(worker_->count(WorkerOp::Predict), 1u) << "the second predict never reached the model";

  // Route requests take no engine lock.
  resolve_served("C");
  EXPECT_TRUE(std::holds_alternative<pb::ReleaseAdapterResponse>(dispatch(testing::release_request("C")).kind));

  // Read before the gate opens, so that B's own model call is not counted in the time it was held
  // back.
  const auto held_for = std::chrono::steady_clock::now() - second_sent;
  // Must come before both get() calls, which would otherwise wait forever on the gated model call.
  gate->open();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(std::holds_alternative<pb::PredictResponse>(a.kind)) << wire::proto::debug_text(a);
  ASSERT_TRUE(std::holds_alternative<pb::PredictResponse>(b.kind)) << wire::proto::debug_text(b);
  ASSERT_TRUE(b.queue_ns.has_value());
  EXPECT_GE(*b.queue_ns, static_cast<std::uint64_t>(std::chrono::nanoseconds(held_for).count()))
      << "the wait for the first predict's model call is queue time";
  EXPECT_EQ(worker_->count(WorkerOp::Predict), 2u);
}

}  // namespace model_predict_dispatch_test
}  // namespace tavrel::model
