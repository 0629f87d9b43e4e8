// The environment endpoint over a real client: against the environment
// service around the fake backend (timings, close), and against a scripted
// server for replies the real service never sends (no timing, statuses,
// wrong kinds), which decide the recoverable flag.
#include "runtime/client_env_endpoint.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "env/testing/env_client_service_fixture.h"
#include "env/testing/scripted_env_service.h"
#include "runtime/endpoint_errors.h"
#include "runtime/guard_endpoint_call.h"
#include "wire/leaf_codec.h"

namespace tavrel::runtime {
namespace client_env_endpoint_test {

using namespace std::chrono_literals;
namespace env_pb = wire::env_pb;

// Runs the endpoint against the real environment service, with `fake_` as the backend whose step
// replies and delays the tests script.
class ClientEnvEndpointServiceTest : public env::testing::EnvClientServiceFixture {
 protected:
  void SetUp() override { start(); }

  ClientEnvEndpoint endpoint() { return ClientEnvEndpoint(std::make_shared<env::EnvClient>(handshaked())); }

  // One discrete action of 0 for each of the kLanes lanes, encoded as a single batch. The encoding
  // result is dereferenced unchecked, so the actions must fit the record used here.
  static env_pb::StepRequest step_all() {
    std::vector<spaces::ValueTree> actions(kLanes, spaces::ValueTree::discrete(0));
    env_pb::StepRequest step;
    step.action = *wire::encode_space_value(actions, spaces::testing::discrete_record(2));
    return step;
  }
};

// Takes a quick step and then a delayed one, so a timing record left over from the first or
// attached to the wrong reply would show up in the comparisons.
TEST_F(ClientEnvEndpointServiceTest, EachStepCarriesItsOwnReplysTimingAndEmptiesTheSlot) {
  auto env = endpoint();
  ASSERT_TRUE(run(env.reset({})).has_value());
  fake_->script_step(fake_->default_step());
  // The scripts are used in order: the first step answers at once, the second after 150 ms.
  fake_->script_step(fake_->default_step(), 150ms);

  auto quick = run(env.step(step_all()));
  ASSERT_TRUE(quick.has_value()) << quick.error().message();
  // Checked between the two steps, because the next reply would fill the slot again and hide a
  // record that had not been taken.
  EXPECT_EQ(env.client()->last_endpoint_timing(), RoundTiming{});
  auto slow = run(env.step(step_all()));
  ASSERT_TRUE(slow.has_value()) << slow.error().message();

  ASSERT_TRUE(quick->timing.endpoint_total_ns.has_value());
  ASSERT_TRUE(slow->timing.endpoint_total_ns.has_value());
  // The 150 ms delay is 150'000'000 ns of user time, so it separates the two records: the quick
  // step must stay below it and the slow one must reach it.
  EXPECT_LT(quick->timing.user_ns, 150'000'000u);
  EXPECT_GE(slow->timing.user_ns, 150'000'000u);
  // The user time is spent inside the endpoint's total, so the total can never be the smaller of
  // the two.
  EXPECT_GE(*slow->timing.endpoint_total_ns, slow->timing.user_ns);
  // What only model endpoints report stays empty.
  EXPECT_EQ(slow->timing.adapter_ns, 0u);
  EXPECT_FALSE(slow->timing.held_episodes.has_value());
  EXPECT_FALSE(slow->timing.group_size.has_value());
  EXPECT_EQ(slow->response.rewards.size(), kLanes);
}

TEST_F(ClientEnvEndpointServiceTest, ACloseBeforeTheDeadlineSucceedsAndDropsTheFinalEpisodes) {
  auto env = endpoint();
  ASSERT_TRUE(run(env.reset({})).has_value());
  // The service answers with the three episodes the reset opened.
  auto closed = run(env.close(Duration{5, 0}));
  EXPECT_TRUE(closed.has_value()) << closed.error();
  EXPECT_EQ(env.client()->state(), env::ConnectionState::Closed);

  // Closed already: the client's own state error.
  auto again = run(env.close(Duration{5, 0}));
  // The second close fails inside the client rather than at the deadline, so its error text comes
  // back unchanged.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "client error: not connected");
}

// A route cancelled during a step drops the step unfinished and closes the
// environment at once; the client allows one operation at a time, so the
// close must wait for the dropped step to unwind rather than overlap it
// (which aborts the process).
TEST_F(ClientEnvEndpointServiceTest, ACloseRightAfterADroppedStepWaitsForTheStepToUnwind) {
  auto env = endpoint();
  ASSERT_TRUE(run(env.reset({})).has_value());
  // The step takes 400 ms and the cancel comes at about 50 ms, so the step is still in flight when
  // the route drops it. Both 5 s limits leave ample room for the remaining 350 ms or so.
  fake_->script_step(fake_->default_step(), 400ms);
  base::CancelSignal cancel;
  const GuardErrors errors{
        .route = "r", .component = "env", .cancel_reason = "test", .timeout = Duration{5, 0}, .operation = RouteOperation::EnvStep, .step = 1};
  // One coroutine makes both calls, so the close starts as soon as the guard gives up on the step,
  // with no gap in which the step could unwind unnoticed.
  auto dropped_then_closed = [&]() -> asio::awaitable<std::pair<bool, std::expected<void, std::string>>> {
    auto stepping = guard_endpoint_call(env.step(step_all()), Duration{5, 0}, cancel, errors);
    auto stepped = co_await std::move(stepping);
    // Recorded here and checked after the run, because gtest's ASSERT macros contain a plain
    // `return`, which a coroutine may not have.
    const bool cancelled = !stepped && stepped.error().is<RuntimeError::RouteCancelled>();
    auto closing = env.close(Duration{5, 0});
    auto closed = co_await std::move(closing);
    co_return std::pair{cancelled, std::move(closed)};
  };
  // The trigger needs its own thread, as run() occupies this one until the coroutine has ended.
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel.trigger();
  });
  auto [cancelled, closed] = run(dropped_then_closed());
  // Joined before the expectations, and before `cancel`, which the thread uses by reference, goes
  // out of scope.
  canceller.join();
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(closed.has_value()) << closed.error();
  EXPECT_EQ(env.client()->state(), env::ConnectionState::Closed);
}

// With no reset or step made first, no Join stream is open: the close must still succeed and leave
// the client Closed, while the backend sees no call at all.
TEST_F(ClientEnvEndpointServiceTest, WithoutAJoinStreamTheCloseSendsNothing) {
  auto env = endpoint();
  auto closed = run(env.close(Duration{5, 0}));
  EXPECT_TRUE(closed.has_value()) << closed.error();
  EXPECT_EQ(fake_->total_calls(), 0);
  EXPECT_EQ(env.client()->state(), env::ConnectionState::Closed);
}

using ReplyItem = env::testing::ScriptedEnvService::JoinStreamItem;

// A reply of `kind` under `id`, with no timing fields.
template <class Kind>
ReplyItem scripted_reply(Kind kind, const std::string& id) {
  // Takes any alternative of the reply's `kind`. The id must be that of the request being
  // answered, or the client could not pair the two.
  env_pb::JoinResponse reply;
  reply.request_id = id;
  reply.kind = std::move(kind);
  return reply;
}

env_pb::EnvError scripted_env_error(std::int32_t code, std::string message, bool recoverable) {
  env_pb::EnvError error;
  error.code = code;
  error.message = std::move(message);
  error.is_recoverable = recoverable;
  return error;
}

// Runs the endpoint against a server whose Join replies come from a script, which allows replies
// the real service would not give.
class ClientEnvEndpointScriptedTest : public env::testing::ScriptedServerFixture {
 protected:
  env::EnvClient connected() {
    auto client = run(env::EnvClient::connect(host_port(), ""));
    // A function that returns a value cannot use ASSERT, and without a connection there is no
    // client to return, so the failure is recorded and the process ends.
    if (!client) {
      ADD_FAILURE() << client.error().message();
      std::abort();
    }
    return std::move(*client);
  }
  ClientEnvEndpoint endpoint() {
    auto client = connected();
    // The handshake is done before the client is moved into the endpoint; connected() alone gives
    // a client that has not made it, which the state error check relies on.
    auto handshake = run(client.handshake());
    EXPECT_TRUE(handshake.has_value()) << handshake.error().message();
    return ClientEnvEndpoint(std::make_shared<env::EnvClient>(std::move(client)));
  }

  // Every later request is answered by `items` under the request's id; with
  // `end` the call then ends normally.
  void answer(std::function<std::vector<ReplyItem>(const std::string& id)> items, bool end = false) {
    // The service calls the script while it serves a stream, so the script is replaced under the
    // service's mutex.
    std::lock_guard lock(service_->mutex);
    // `items` and `end` are captured by value because the script stays installed after this call
    // returns.
    service_->join_script = [items, end](const env_pb::JoinRequest& request, std::size_t) {
      return env::testing::ScriptedEnvService::JoinAction{items(request.request_id), end};
    };
  }
};

TEST_F(ClientEnvEndpointScriptedTest, AReplyWithoutTimingFieldsGivesTheEmptyRecord) {
  answer([](const std::string& id) {
    return std::vector<ReplyItem>{scripted_reply(env_pb::StepResponse{}, id)};
  });
  auto env = endpoint();
  auto step = run(env.step({}));
  ASSERT_TRUE(step.has_value()) << step.error().message();
  EXPECT_EQ(step->timing, RoundTiming{});
}

// The server holds back its close reply for 1500 ms while the endpoint is given 300 ms, so the
// deadline must win the race.
TEST_F(ClientEnvEndpointScriptedTest, AHungCloseEndsAtTheDeadline) {
  {
    std::lock_guard lock(service_->mutex);
    service_->join_script = [](const env_pb::JoinRequest& request, std::size_t) {
      // Only the close is delayed; the step before it is answered at once, so the stream can be
      // opened normally.
      const bool close = std::holds_alternative<env_pb::CloseEnvsRequest>(request.kind);
      return env::testing::ScriptedEnvService::JoinAction{
          {env::testing::ScriptedEnvService::matching_reply(request)}, false, close ? 1500ms : 0ms};
    };
  }
  auto env = endpoint();
  ASSERT_TRUE(run(env.step({})).has_value());  // opens the Join stream
  // Taken after the step, so that the measured time covers the close alone.
  const auto started = std::chrono::steady_clock::now();
  auto closed = run(env.close(Duration{0, 300'000'000}));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), "deadline has elapsed");
  // The lower bound shows that the deadline was waited out, the upper one that the call did not
  // stay for the late reply.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);
}

TEST_F(ClientEnvEndpointScriptedTest, FailuresBecomeEnvironmentFailedWithTheRecoverableRule) {
  // Builds a script that fails the stream with `code`. It ignores the request id, since a status
  // belongs to the call and not to one reply.
  auto status = [](wire::GrpcCode code) {
    return [code](const std::string&) {
      return std::vector<ReplyItem>{std::unexpected(wire::GrpcStatus{code, "s", {}})};
    };
  };
  // `end` closes the stream after the items. An empty `message` means the text is not compared and
  // the source must be a ProtocolError instead.
  struct Case {
    const char* name;
    std::function<std::vector<ReplyItem>(const std::string&)> items;
    bool end;
    std::string message;
    bool recoverable;
  };
  const std::vector<Case> cases = {
      {"environment error with the flag",
       [](const std::string& id) {
         // The flag sent by the server decides here: code 4 is recoverable because the flag is
         // set, not because of the code.
         return std::vector<ReplyItem>{scripted_reply(scripted_env_error(4, "busy", true), id)};
       },
       false, "environment error: [Busy] busy", true},
      {"environment error without the flag",
       [](const std::string& id) {
         return std::vector<ReplyItem>{scripted_reply(scripted_env_error(10, "broke", false), id)};
       },
       false, "environment error: [Internal] broke", false},
      {"status 14: the server is unavailable", status(wire::GrpcCode::Unavailable), false,
       "transport error: server unavailable: s", true},
      {"status 4: deadline exceeded", status(wire::GrpcCode::DeadlineExceeded), false,
       "transport error: grpc status DeadlineExceeded: s", true},
      {"status 5: any other code", status(wire::GrpcCode::NotFound), false,
       "transport error: grpc status NotFound: s", false},
      {"the stream ends without a reply", [](const std::string&) { return std::vector<ReplyItem>{}; }, true,
       "transport error: connection closed", false},
      {"a reply of another kind",
       [](const std::string& id) {
         // The id matches but the kind answers a render, not a step, so pairing succeeds and the
         // kind check has to reject it.
         return std::vector<ReplyItem>{scripted_reply(env_pb::RenderResponse{}, id)};
       },
       false, "", false},
  };
  for (const auto& c : cases) {
    // The script is installed first and each case gets a new connection, so a stream broken by one
    // case cannot affect the next.
    answer(c.items, c.end);
    auto env = endpoint();
    auto step = run(env.step({}));
    ASSERT_FALSE(step.has_value()) << c.name;
    const auto* failed = step.error().as<RuntimeError::EnvironmentFailed>();
    ASSERT_NE(failed, nullptr) << c.name;
    EXPECT_EQ(failed->operation, RouteOperation::EnvStep) << c.name;
    // The endpoint does not know the route's step number and reports 0.
    EXPECT_EQ(failed->step, 0) << c.name;
    EXPECT_EQ(failed->recoverable, c.recoverable) << c.name;
    // The message is the display text of the wire error carried beside it, so the two must agree
    // in every case.
    EXPECT_EQ(failed->message, failed->source.message()) << c.name;
    if (c.message.empty()) {
      EXPECT_TRUE(failed->source.is<wire::ProtocolError>()) << c.name;
    } else {
      EXPECT_EQ(failed->message, c.message) << c.name;
    }
  }

  // Before the handshake: the client's state error, not recoverable.
  ClientEnvEndpoint unready(std::make_shared<env::EnvClient>(connected()));
  // Uses reset where the cases above use step, which also shows that the error names the operation
  // that was called.
  auto reset = run(unready.reset({}));
  ASSERT_FALSE(reset.has_value());
  const auto* failed = reset.error().as<RuntimeError::EnvironmentFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->operation, RouteOperation::EnvReset);
  EXPECT_EQ(failed->message, "client error: handshake not completed");
  EXPECT_FALSE(failed->recoverable);
}

// Calls the rule directly on hand-built errors, with no client or server involved.
TEST(EnvFailureRecoverableTest, CasesTheClientCannotProduceFromAServer) {
  struct Case {
    const char* name;
    wire::WireError error;
    bool recoverable;
  };
  const std::vector<Case> cases = {
      {"own timeout", wire::WireError::timeout(1s), true},
      // The client turns status 14 into Unavailable; a Status carrying 14 is
      // only what other callers could build, and it is not recoverable.
      {"status case carrying 14", wire::WireError::transport(wire::TransportError::Status{14, "s"}), false},
      {"model error with the flag",
       wire::WireError::model(wire::ModelError{
           .code = wire::ModelErrorCode::Busy, .message = "m", .is_recoverable = true, .debug_info = std::nullopt}),
       true},
      {"cancelled", wire::WireError::cancelled("c"), false},
      {"message too large", wire::WireError::transport(wire::TransportError::MessageTooLarge{2, 1}), false},
  };
  // The case name is printed on failure, since every row shares this one expectation.
  for (const auto& c : cases) EXPECT_EQ(env_failure_recoverable(c.error), c.recoverable) << c.name;
}

}  // namespace client_env_endpoint_test
}  // namespace tavrel::runtime
