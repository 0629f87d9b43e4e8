// The client's Join call against a scripted server: lazy open and refusal,
// the response pump's forwarding and its stop events, the local close and
// the release of a client with an open call.
#include "env/client/internal/env_join_stream.h"

#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "env/client/internal/env_client_state.h"
#include "env/client/testing/env_join_test_support.h"
#include "wire/grpc_status.h"

namespace tavrel::env {
namespace env_join_stream_test {

using base::log::Level;
using base::log::LogCapture;
using testing::JoinAction;
using testing::ReplyItem;
using testing::reply_with_id;
namespace env_pb = wire::env_pb;

// Exercises the Join channel's functions directly: opening, closing and the pump that carries
// replies into the queue. The pump runs detached on its own strand, so its log events and the
// server's counters may lag behind the client's calls; tests poll for them unless an earlier step
// already guarantees their order. Some tests write requests straight to the channel without a
// round trip, which leaves the reply unread in the queue or still on its way when the client is
// closed or destroyed.
constexpr std::string_view kStream = "tavrel_grpc::env::stream";

// Adds to the shared fixture a bounded poll, a bare request write and a filter for the pump's own
// log events.
class EnvJoinStreamTest : public testing::JoinClientFixture {
 protected:
  // Polls until `predicate` holds, up to a few seconds.
  template <class Predicate>
  static bool eventually(Predicate predicate) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      if (predicate()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A last look after the deadline, for a condition that came true during the final sleep.
    return predicate();
  }
  // Writes `message` on the open call without waiting for its reply.
  bool send(EnvClient& client, const env_pb::JoinRequest& message) {
    // Needs an open channel, as the sender is dereferenced unchecked. The result is that of the
    // write alone; any reply stays with the pump and its queue.
    return run(EnvClientState::request_sender(client)->write(message));
  }
  static std::vector<base::log::CapturedEvent> stream_events(const LogCapture& capture, Level level) {
    // Filtering by target keeps the pump's events apart from those of the round trip, which logs
    // its own error under the client target for the same failure.
    return capture.find_if([&](const auto& e) { return e.target == kStream && e.level == level; });
  }
};

TEST_F(EnvJoinStreamTest, OpensOnceAndKeepsTheChannel) {
  auto client = handshaked();
  EXPECT_FALSE(client.has_join_channel());
  open(client);
  EXPECT_TRUE(client.has_join_channel());
  open(client);  // already open: no second call
  EXPECT_EQ(service_->join_calls.load(), 1);
  EXPECT_EQ(client.state(), ConnectionState::Handshaked);  // the state is not touched
  EXPECT_EQ(client.request_counter(), 0u);
}

TEST_F(EnvJoinStreamTest, RefusedOpenStoresNothingAndTheNextOpenTriesAgain) {
  auto client = handshaked();
  // The refusal stays in force until it is reset, so every open attempted before then fails the
  // same way.
  service_->join_refusal = wire::GrpcStatus{wire::GrpcCode::FailedPrecondition, "busy elsewhere", {}};
  auto refused = run(ensure_env_join_stream(client));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "transport error: grpc status FailedPrecondition: busy elsewhere");
  // Both halves are checked because the open stores them in separate steps, and both come after
  // the server's admission.
  EXPECT_FALSE(EnvClientState::request_sender(client).has_value());
  EXPECT_FALSE(EnvClientState::response_receiver(client).has_value());

  service_->join_refusal.reset();
  open(client);
  EXPECT_TRUE(client.has_join_channel());
  // The refused attempt counts too: one call refused, one admitted.
  EXPECT_EQ(service_->join_calls.load(), 2);
}

TEST_F(EnvJoinStreamTest, RefusalCodesMapLikeEveryCallStatus) {
  struct Case {
    wire::GrpcCode code;
    std::string text;
  };
  // The prefix depends on the code: Unavailable has its own wording, Cancelled is not reported as
  // a transport error, and Unauthenticated keeps the general form with the code's name.
  const Case cases[] = {
      {wire::GrpcCode::Unauthenticated, "transport error: grpc status Unauthenticated: no"},
      {wire::GrpcCode::Unavailable, "transport error: server unavailable: no"},
      {wire::GrpcCode::Cancelled, "cancelled: no"},
  };
  // One client serves all the cases. That works because a refusal leaves no channel behind;
  // otherwise the next open would succeed at once without reaching the server.
  auto client = handshaked();
  for (const auto& c : cases) {
    service_->join_refusal = wire::GrpcStatus{c.code, "no", {}};
    auto refused = run(ensure_env_join_stream(client));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), c.text);
    EXPECT_FALSE(EnvClientState::request_sender(client).has_value());
  }
}

TEST_F(EnvJoinStreamTest, TokenTravelsWithTheCallAndAControlByteIsRefusedBeforeSending) {
  auto good = handshaked("secret-token");
  open(good);
  {
    // The metadata is recorded on the server's side, so it is read under the service's mutex.
    std::lock_guard lock(service_->mutex);
    ASSERT_EQ(service_->join_metadata.size(), 1u);
    auto it = service_->join_metadata[0].find("authorization");
    ASSERT_NE(it, service_->join_metadata[0].end());
    EXPECT_EQ(it->second, "secret-token");
  }
  close_env_channel(good);

  auto bad = connected("line\nfeed");
  EnvClientState::set_state(bad, ConnectionState::Handshaked);  // the handshake would refuse the token first
  auto refused = run(ensure_env_join_stream(bad));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "transport error: invalid address: invalid token");
  // The one call is that of the first client. The token is turned into metadata before the call is
  // opened, so the bad one fails without reaching the server.
  EXPECT_EQ(service_->join_calls.load(), 1);
}

TEST_F(EnvJoinStreamTest, NormalEndIsLoggedOnceAndTheCallIsNotReopened) {
  script([](const env_pb::JoinRequest& request, std::size_t) {
    // The flag set to true makes the server end the call normally after this reply.
    return JoinAction{{ReplyItem(reply_with_id(request.request_id))}, true, {}};
  });
  LogCapture capture;
  auto client = handshaked();
  open(client);
  auto first = run(client.join_roundtrip(request("grpc-req-1")));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Waits for the pump to see the end, so that the next request meets a finished call and not one
  // still closing.
  ASSERT_TRUE(eventually([&] { return !capture.with_message("env join stream ended").empty(); }));
  EXPECT_EQ(capture.with_message("env join stream ended")[0].level, Level::Debug);
  EXPECT_EQ(capture.with_message("env join stream ended")[0].target, kStream);

  auto after = run(client.join_roundtrip(request("grpc-req-2")));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), "transport error: connection closed");
  // Whether the write fails or the reply queue turns out closed, the round trip logs one error and
  // returns the same "connection closed".
  EXPECT_EQ(capture.at_level(Level::Error).size(), 1u);
  // The open looks at whether the two halves are present, not at whether the call lives. Only
  // close_env_channel clears them, so a client whose call has ended stays unusable for requests
  // until then.
  open(client);  // still "open": nothing is reopened
  EXPECT_EQ(service_->join_calls.load(), 1);
}

TEST_F(EnvJoinStreamTest, StatusInMidCallReachesOneReaderThenTheQueueIsClosed) {
  script([](const env_pb::JoinRequest&, std::size_t) {
    // An item holding a status instead of a reply makes the server break off the call with that
    // status.
    return JoinAction{{ReplyItem(std::unexpect, wire::GrpcStatus{wire::GrpcCode::Unavailable, "env went away", {}})},
                      false, {}};
  });
  LogCapture capture;
  auto client = handshaked();
  open(client);
  auto failed = run(client.join_roundtrip(request("grpc-req-1")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "transport error: server unavailable: env went away");

  // No polling is needed: the pump logs its error before it queues the status, and the round trip
  // above has already received that status.
  auto pump_errors = stream_events(capture, Level::Error);
  ASSERT_EQ(pump_errors.size(), 1u);
  EXPECT_EQ(pump_errors[0].message, "join stream error from env server");
  EXPECT_EQ(pump_errors[0].field("code"), "Unavailable");
  EXPECT_EQ(pump_errors[0].field("message"), "env went away");
  EXPECT_EQ(pump_errors[0].field("source"), "None");

  // The status was the queue's last item and the pump has stopped, so a later request gets the
  // plain closed error rather than the status again.
  auto later = run(client.join_roundtrip(request("grpc-req-2")));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message(), "transport error: connection closed");
  EXPECT_EQ(stream_events(capture, Level::Error).size(), 1u);
}

TEST_F(EnvJoinStreamTest, CloseWithoutAChannelOnlyMarksTheClientClosed) {
  auto client = handshaked();
  close_env_channel(client);
  EXPECT_EQ(client.state(), ConnectionState::Closed);
  // Closing twice is allowed: resetting empty halves does nothing and the state is simply set to
  // Closed again.
  close_env_channel(client);
  EXPECT_EQ(client.state(), ConnectionState::Closed);
  EXPECT_FALSE(EnvClientState::request_sender(client).has_value());
  EXPECT_EQ(service_->join_calls.load(), 0);
}

TEST_F(EnvJoinStreamTest, CloseEndsTheRequestSideAndDiscardsQueuedReplies) {
  LogCapture capture;
  auto client = handshaked();
  open(client);
  // A reply nobody waits for sits in the queue until the close drops it.
  ASSERT_TRUE(send(client, request("grpc-req-1")));
  // Waiting for the reply to be queued pins down the case under test. Closing earlier could let
  // the reply arrive after the close, which is the next test's subject.
  ASSERT_TRUE(eventually([&] { return EnvClientState::response_receiver(client)->size() == 1; }));
  close_env_channel(client);
  EXPECT_EQ(client.state(), ConnectionState::Closed);
  EXPECT_FALSE(client.has_join_channel());
  EXPECT_TRUE(eventually([&] { return service_->join_ends.load() == 1; }));
  // The pump was waiting for the server, not for room in the queue, so it does not notice the
  // closed receiver. It stops at the normal end that follows the client's half-close.
  EXPECT_TRUE(eventually([&] { return !capture.with_message("env join stream ended").empty(); }));
}

TEST_F(EnvJoinStreamTest, PumpStopsWhenAReplyArrivesAfterTheClose) {
  script([](const env_pb::JoinRequest& request, std::size_t) {
    // The 200 ms delay leaves time to close the client between the server's receipt of the request
    // and its reply.
    return JoinAction{{ReplyItem(reply_with_id(request.request_id))}, false, std::chrono::milliseconds(200)};
  });
  LogCapture capture;
  auto client = handshaked();
  open(client);
  ASSERT_TRUE(send(client, request("grpc-req-1")));
  ASSERT_TRUE(eventually([&] { return service_->requests_seen().size() == 1; }));
  close_env_channel(client);
  // Two endings are accepted, since the reply and the end of the call race after the close. The
  // pump finds the receiver gone only when it tries to forward a reply; if the call ends first, it
  // logs the normal end.
  ASSERT_TRUE(eventually([&] {
    return !capture.with_message("join stream receiver dropped; stopping response pump").empty() ||
           !capture.with_message("env join stream ended").empty();
  }));
  auto dropped = capture.with_message("join stream receiver dropped; stopping response pump");
  if (!dropped.empty()) {
    EXPECT_EQ(dropped[0].level, Level::Warn);
    EXPECT_EQ(dropped[0].target, kStream);
  }
}

// The pump holds its own end of the reply queue: destroying the client with
// a call open and a reply still coming must be clean (checked under ASan).
TEST_F(EnvJoinStreamTest, ReleasingTheClientWithAnOpenCallEndsItCleanly) {
  script([](const env_pb::JoinRequest& request, std::size_t) {
    return JoinAction{{ReplyItem(reply_with_id(request.request_id))}, false, std::chrono::milliseconds(50)};
  });
  {
    // The inner scope destroys the client right after the write, without close_env_channel and
    // well within the reply's 50 ms delay.
    auto client = handshaked();
    open(client);
    ASSERT_TRUE(send(client, request("grpc-req-1")));
  }
  // The server may see the client's half-close or its cancellation first.
  EXPECT_TRUE(eventually([&] { return service_->join_finished.load() == 1; }));
  // Twice the reply's delay, so the pump has time to handle it while the fixture is still alive.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the late reply meets a released client
}

TEST_F(EnvJoinStreamTest, DetachedCloseMarksClosedWithoutSending) {
  auto client = handshaked();
  open(client);
  close_env_session_detached(client);
  EXPECT_EQ(client.state(), ConnectionState::Closed);
  EXPECT_FALSE(client.has_join_channel());
  EXPECT_TRUE(eventually([&] { return service_->join_ends.load() == 1; }));
  // The server sees the request side end, as checked above, but receives no message: the close
  // releases the writer without writing a farewell.
  EXPECT_TRUE(service_->requests_seen().empty());
}

}  // namespace env_join_stream_test
}  // namespace tavrel::env
