// The Join round trip against a scripted server: exact id matching, stale
// replies dropped with a WARN each, the request ids, and a caller that
// abandons its request after sending it.
#include <limits>

#include <gtest/gtest.h>

#include "base/caller_task.h"
#include "base/log_capture.h"
#include "base/timed.h"
#include "env/client/internal/env_client_state.h"
#include "env/client/testing/env_join_test_support.h"

namespace tavrel::env {
namespace env_join_roundtrip_test {

using base::log::Level;
using base::log::LogCapture;
using testing::JoinAction;
using testing::ReplyItem;
using testing::reply_of;
using testing::reply_with_id;
namespace env_pb = wire::env_pb;

// Drives join_roundtrip on real clients while a script function chooses the server's answers: it
// gets the request and its zero-based index in the call, and returns the replies, an end-of-call
// flag and a delay. A test installs its script first, then a LogCapture, then handshakes and opens
// the Join channel, because the round trip does not open one itself. Replies left over from one
// request stay on the channel and meet the next one, so several tests make two or more calls on
// one client and then match the stale warnings against the ids sent.
constexpr std::string_view kStale = "discarding stale env response from abandoned request";

class EnvJoinRoundtripTest : public testing::JoinClientFixture {};

// The server answers the request first with replies under `stale_ids`, then
// with the matching reply.
TEST_F(EnvJoinRoundtripTest, StaleRepliesAreDroppedWithOneWarnEach) {
  // One scripted exchange: the ids are sent in this order ahead of the match, and the reason is
  // shown by SCOPED_TRACE when a check fails.
  struct Case {
    std::vector<std::string> stale_ids;
    const char* why;
  };
  // The near misses rule out looser comparisons. A prefix test would take "grpc-req-10" for
  // "grpc-req-1", and a trimming one would take the id with the trailing space.
  const Case cases[] = {
      {{"grpc-req-10"}, "an id that only begins with the awaited one"},
      {{""}, "an empty id"},
      {{"GRPC-REQ-1"}, "case matters"},
      {{"grpc-req-1 "}, "no trimming"},
      {{"a", "b", "c"}, "three in a row"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Stale replies carry a Step and the match a Reset, so returning the wrong one would show in
    // the id and the marker below, and the warnings can be checked for the dropped reply's own
    // kind.
    script([&](const env_pb::JoinRequest& request, std::size_t) {
      JoinAction action;
      for (const auto& id : c.stale_ids) action.items.emplace_back(reply_of(env_pb::StepResponse{}, id));
      auto matching = reply_of(env_pb::ResetResponse{}, request.request_id);
      // A marker outside the id and the kind: it survives only if the round trip hands over the
      // reply it received rather than building a new one.
      matching.decode_ns = 7;
      action.items.emplace_back(std::move(matching));
      return action;
    });
    // Capture and client are made afresh for each case, so the warnings counted below belong to
    // this case alone and no reply is carried over from the previous channel.
    LogCapture capture;
    auto client = handshaked();
    open(client);
    auto reply = run(client.join_roundtrip(request("grpc-req-1", env_pb::ResetRequest{})));
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(reply->request_id, "grpc-req-1");
    EXPECT_EQ(reply->decode_ns, 7u);  // returned whole
    auto warns = capture.with_message(kStale);
    // Must be an ASSERT, since the loop indexes stale_ids by warning. For "a", "b", "c" three
    // warnings are expected, in the order the replies were queued.
    ASSERT_EQ(warns.size(), c.stale_ids.size());
    for (std::size_t i = 0; i < warns.size(); ++i) {
      EXPECT_EQ(warns[i].level, Level::Warn);
      EXPECT_EQ(warns[i].target, "tavrel_grpc::env::client");
      EXPECT_EQ(warns[i].field("request_id"), "grpc-req-1");
      EXPECT_EQ(warns[i].field("stale_request_id"), c.stale_ids[i]);
      // The two kinds come from different messages: the request's is that of the awaited call, the
      // response's that of the reply being dropped.
      EXPECT_EQ(warns[i].field("request_kind"), "reset");
      EXPECT_EQ(warns[i].field("response_kind"), "Some(Step(StepResponse { observation: None, rewards: [], "
                                                 "terminated_mask: [], truncated_mask: [], infos: None, "
                                                 "completed_episodes: [], env_indices: [] }))");
      // Holds because the round trip enters its span again after every wait, before it looks at
      // the item.
      EXPECT_TRUE(warns[i].in_span("tavrel.grpc.client.join_roundtrip"));
    }
  }
}

// The round trip compares ids and nothing else, so an error reply under the right id is returned
// as a value; turning it into a failure is left to the caller.
TEST_F(EnvJoinRoundtripTest, KindIsNotJudgedAndAKindlessRequestIsSent) {
  script([](const env_pb::JoinRequest& request, std::size_t) {
    return JoinAction{{ReplyItem(reply_of(testing::env_error(10, "boom"), request.request_id))}};
  });
  LogCapture capture;
  auto client = handshaked();
  open(client);
  auto reply = run(client.join_roundtrip(request("grpc-req-5")));
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->kind.index(), 6u);  // the error reply is a success here
  auto spans = capture.spans_named("tavrel.grpc.client.join_roundtrip");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].field("address"), client.address());
  EXPECT_EQ(spans[0].field("request_id"), "grpc-req-5");
  EXPECT_EQ(spans[0].field("request_kind"), "empty");
  EXPECT_EQ(client.request_counter(), 0u);  // the round trip takes no id
}

// The client has completed its handshake but open was not called, so the missing request sender
// alone yields the "handshake not completed" error. That check comes before the write and logs
// nothing.
TEST_F(EnvJoinRoundtripTest, WithoutAChannelFailsAtOnceWithoutEvents) {
  LogCapture capture;
  auto client = handshaked();
  auto reply = run(client.join_roundtrip(request("grpc-req-1")));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), "client error: handshake not completed");
  EXPECT_TRUE(capture.at_level(Level::Error).empty());
  EXPECT_TRUE(capture.at_level(Level::Warn).empty());
  EXPECT_EQ(service_->join_calls.load(), 0);
}

TEST_F(EnvJoinRoundtripTest, AReplyRepeatedUnderAnAnsweredIdIsStaleNextTime) {
  script([](const env_pb::JoinRequest& request, std::size_t n) {
    JoinAction action{{ReplyItem(reply_with_id(request.request_id))}};
    // The first round trip returns at the first match and leaves this copy unread. The second,
    // waiting for "grpc-req-2", takes it first, drops it with a warning and goes on to its own
    // reply.
    if (n == 0) action.items.emplace_back(reply_with_id(request.request_id));  // a duplicate
    return action;
  });
  LogCapture capture;
  auto client = handshaked();
  open(client);
  ASSERT_TRUE(run(client.join_roundtrip(request("grpc-req-1"))).has_value());
  ASSERT_TRUE(run(client.join_roundtrip(request("grpc-req-2"))).has_value());
  auto warns = capture.with_message(kStale);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].field("stale_request_id"), "grpc-req-1");
  EXPECT_EQ(warns[0].field("response_kind"), "None");
}

TEST_F(EnvJoinRoundtripTest, IdsCountFromOnePerClientAndNeverWrap) {
  auto first = connected();
  auto second = connected();
  EXPECT_EQ(next_request_id(first), "grpc-req-1");
  EXPECT_EQ(next_request_id(first), "grpc-req-2");
  EXPECT_EQ(next_request_id(second), "grpc-req-1");
  close_env_channel(first);
  EXPECT_EQ(next_request_id(first), "grpc-req-3");  // not reset by a close

  // One below the maximum: the next call increments to 18446744073709551615 and still hands that
  // id out; the call after it finds the counter at the maximum and aborts before incrementing.
  EnvClientState::request_counter(first) = std::numeric_limits<std::uint64_t>::max() - 1;
  EXPECT_EQ(next_request_id(first), "grpc-req-18446744073709551615");
  // The threadsafe style runs the death check in a freshly started copy of the test binary instead
  // of a bare fork, which matters in a process that already has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(next_request_id(first), "request ids exhausted");
}

// A caller whose limit passes after the send abandons the round trip (asio
// cancellation); the slow reply is dropped as stale by the next one.
TEST_F(EnvJoinRoundtripTest, AbandonedRequestLeavesItsReplyToBeDroppedAsStale) {
  // Only the first reply is slow. At 300 ms against the caller's limit of 50 ms, the request has
  // time to be written, and its reply arrives about 250 ms after the caller has given up.
  script([](const env_pb::JoinRequest& request, std::size_t n) {
    return JoinAction{{ReplyItem(reply_with_id(request.request_id))}, false,
                      std::chrono::milliseconds(n == 0 ? 300 : 0)};
  });
  LogCapture capture;
  auto client = handshaked();
  open(client);
  auto abandoned = run(base::with_timeout(client.join_roundtrip(request("grpc-req-1")),
                                          std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  ASSERT_FALSE(abandoned.has_value());
  // Abandoning the wait leaves both channel halves in place, so this call uses the same stream
  // without another open and reads the late reply before its own.
  auto next = run(client.join_roundtrip(request("grpc-req-2")));
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->request_id, "grpc-req-2");
  auto warns = capture.with_message(kStale);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].field("stale_request_id"), "grpc-req-1");
  EXPECT_EQ(warns[0].field("request_id"), "grpc-req-2");
}

// The same rules when the test thread runs its calls itself
// (block_on_caller): the stream's reply pump is then spawned on the
// caller's loop, runs on the caller while it waits in a call and on the
// executor threads between calls (and during a call made with block_on).
TEST_F(EnvJoinRoundtripTest, ACallerRunningItsOwnRoundTripsKeepsTheMatchingRules) {
  // Two sources of stale replies: request 0 is answered after its caller has gone, and request 1
  // is answered twice.
  script([](const env_pb::JoinRequest& request, std::size_t n) {
    JoinAction action{{ReplyItem(reply_with_id(request.request_id))}, false,
                      std::chrono::milliseconds(n == 0 ? 300 : 0)};
    if (n == 1) action.items.emplace_back(reply_with_id(request.request_id));  // a duplicate
    return action;
  });
  // The runtime's refusal fails the test; the call's own outcome is returned.
  const auto on_caller = [&](auto task) {
    auto result = base::block_on_caller(*runtime_, std::move(task));
    if (!result) {
      ADD_FAILURE() << result.error().message();
      // ADD_FAILURE does not leave the lambda, and without a result there is nothing to return, so
      // the process stops here.
      std::abort();
    }
    return std::move(*result);
  };
  LogCapture capture;
  auto connected = on_caller(EnvClient::connect(host_port(), ""));
  ASSERT_TRUE(connected.has_value()) << connected.error().message();
  EnvClient client = std::move(*connected);
  ASSERT_TRUE(on_caller(client.handshake()).has_value());
  // The open takes its executor from the running coroutine, so making this call through on_caller
  // is what puts the pump on the caller's loop.
  ASSERT_TRUE(on_caller(ensure_env_join_stream(client)).has_value());
  auto abandoned = on_caller(base::with_timeout(client.join_roundtrip(request("grpc-req-1")),
                                                std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  ASSERT_FALSE(abandoned.has_value());
  auto second = on_caller(client.join_roundtrip(request("grpc-req-2")));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->request_id, "grpc-req-2");
  // Made through run on purpose: the pump has to keep delivering while the caller's thread is not
  // running its loop. The fourth call then goes back to the caller.
  auto third = run(client.join_roundtrip(request("grpc-req-3")));
  ASSERT_TRUE(third.has_value()) << third.error().message();
  EXPECT_EQ(third->request_id, "grpc-req-3");
  auto fourth = on_caller(client.join_roundtrip(request("grpc-req-4")));
  ASSERT_TRUE(fourth.has_value()) << fourth.error().message();
  EXPECT_EQ(fourth->request_id, "grpc-req-4");
  auto warns = capture.with_message(kStale);
  // The second call drops the late reply to the first, the third drops the duplicate of the
  // second, and the fourth finds nothing left over.
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0].field("stale_request_id"), "grpc-req-1");
  EXPECT_EQ(warns[0].field("request_id"), "grpc-req-2");
  EXPECT_EQ(warns[1].field("stale_request_id"), "grpc-req-2");
  EXPECT_EQ(warns[1].field("request_id"), "grpc-req-3");
}

}  // namespace env_join_roundtrip_test
}  // namespace tavrel::env
