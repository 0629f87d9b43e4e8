// The client calls against a real server on 127.0.0.1: unary calls, Join
// streams (open, order, refusal, end, the client going away, idle pings) and
// the statuses the client produces itself; each case both ways a call is
// made (started on an executor thread: a callback call; started by a thread
// running its own call with the client queue's turn: a queued call).
#include "wire/grpc_client_call.h"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <grpc/grpc.h>

#include "base/caller_task.h"
#include "base/timed.h"
#include "wire/client_queue.h"
#include "wire/service_test_support.h"

namespace tavrel::wire {
namespace grpc_client_call_test {

using namespace std::chrono_literals;

env_pb::HandshakeRequest handshake_request() {
  env_pb::HandshakeRequest request;
  request.base.emplace();
  request.base->protocol_generation = "tavrel-wire-v1";
  return request;
}

env_pb::JoinRequest join_request(std::string id) {
  env_pb::JoinRequest request;
  request.request_id = std::move(id);
  return request;
}

using EnvJoinReplies = InboundStream<env_pb::JoinResponse>;
using Outbound = std::pair<base::BoundedSender<env_pb::JoinRequest>, base::BoundedReceiver<env_pb::JoinRequest>>;

// Where the test's coroutines run, and so which way their calls are made.
enum class CallThreads { kExecutor, kCaller };

class ClientCallTest : public testing::ServiceFixture, public ::testing::WithParamInterface<CallThreads> {
 protected:
  void SetUp() override { start(); }

  template <class T>
  T run(asio::awaitable<T> task) {
    if (GetParam() == CallThreads::kExecutor) return testing::ServiceFixture::run(std::move(task));
    base::CallerTask<T> running(*runtime_, std::move(task));
    auto turn = ClientQueue::instance().take_turn();
    if (auto ran = running.run(turn.waiter()); !ran) {
      ADD_FAILURE() << ran.error().message();
      std::abort();
    }
    auto result = running.take();
    if (!result) {
      ADD_FAILURE() << result.error().message();
      std::abort();
    }
    return std::move(*result);
  }

  GrpcResult<GrpcResponse<env_pb::HandshakeResponse>> handshake(GrpcMetadata metadata,
                                                                std::shared_ptr<grpc::Channel> ch = nullptr,
                                                                MessageLimits limits = MessageLimits::system()) {
    if (!ch) ch = channel();
    GrpcRequest<env_pb::HandshakeRequest> request{std::move(metadata), handshake_request()};
    return run(unary_call<env_pb::HandshakeResponse>(ch, EnvServiceMessages::kHandshakePath, std::move(request),
                                                     limits));
  }

  GrpcResult<GrpcResponse<EnvJoinReplies>> open_join(base::BoundedReceiver<env_pb::JoinRequest> outbound,
                                                     std::shared_ptr<grpc::Channel> ch = nullptr) {
    if (!ch) ch = channel();
    return run(bidi_call<env_pb::JoinResponse>(ch, EnvServiceMessages::kJoinPath, GrpcMetadata{},
                                               std::move(outbound)));
  }

  EnvJoinReplies::Item next(EnvJoinReplies& replies) { return run(replies.next()); }

  void send(base::BoundedSender<env_pb::JoinRequest>& sender, std::string id) {
    EXPECT_TRUE(run(sender.send(join_request(std::move(id)))).has_value());
  }
};

TEST_P(ClientCallTest, UnaryCallCarriesMetadataBothWaysUntouched) {
  env_->response_metadata = {{"x-served-by", "stub"}};
  auto reply = handshake({{"authorization", "secret token"}, {"x-trace-bin", std::string("\0\xff", 2)}});
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  ASSERT_TRUE(reply->message.base.has_value());
  EXPECT_EQ(reply->message.base->error_message, "hello");
  EXPECT_EQ(reply->metadata.find("x-served-by")->second, "stub");
  std::lock_guard lock(env_->mutex);
  EXPECT_EQ(env_->last_metadata.find("authorization")->second, "secret token");
  EXPECT_EQ(env_->last_metadata.find("x-trace-bin")->second, std::string("\0\xff", 2));
  EXPECT_EQ(env_->last_handshake->base->protocol_generation, "tavrel-wire-v1");
}

TEST_P(ClientCallTest, UnaryServiceStatusReachesTheCallerWithItsMetadata) {
  env_->handshake_error = GrpcStatus{GrpcCode::Unauthenticated, "invalid env token", {{"x-reason", "token"}}};
  auto reply = handshake({});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().code, GrpcCode::Unauthenticated);
  EXPECT_EQ(reply.error().message, "invalid env token");
  EXPECT_EQ(reply.error().metadata.find("x-reason")->second, "token");
}

TEST_P(ClientCallTest, RequestsTheClientCannotSendFailBeforeAnythingIsSent) {
  auto too_large = handshake({}, nullptr, {.max_decoding = kMaxMessageSize, .max_encoding = 4});
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().code, GrpcCode::OutOfRange);
  EXPECT_EQ(too_large.error().message,
            "Error, encoded message length too large: found " +
                std::to_string(encoded_len(handshake_request())) + " bytes, the limit is: 4 bytes");

  auto bad_metadata = handshake({{"authorization", "line\nbreak"}});
  ASSERT_FALSE(bad_metadata.has_value());
  EXPECT_EQ(bad_metadata.error().code, GrpcCode::Internal);
  EXPECT_EQ(bad_metadata.error().message, "metadata entry cannot be sent: authorization");
  EXPECT_EQ(env_->handshake_calls, 0);
}

TEST_P(ClientCallTest, CallsToAnAddressWithoutServerAreNotReady) {
  stop();  // the port is free again
  auto reply = handshake({});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().code, GrpcCode::Unknown);
  EXPECT_TRUE(reply.error().message.starts_with("Service was not ready: ")) << reply.error().message;
}

// A server that ends every call OK without sending a message.
class SilentService final : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    class Reactor final : public grpc::ServerGenericBidiReactor {
     public:
      Reactor() { Finish(grpc::Status::OK); }
      void OnDone() override { delete this; }
    };
    return new Reactor();
  }
};

TEST_P(ClientCallTest, UnaryReplyWithoutMessageIsMissingResponse) {
  SilentService silent;
  auto started = start_grpc_server(
      {.address = "127.0.0.1:0", .options = {}, .generic = &silent, .services = {}, .configure = {}});
  ASSERT_TRUE(started.has_value());
  auto ch = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(started->port),
                                      grpc::InsecureChannelCredentials(), client_channel_arguments());
  auto reply = handshake({}, ch);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), missing_response_message_status());
  started->server->Shutdown();
}

TEST_P(ClientCallTest, JoinOpensBeforeAnyRequestThenRepliesInOrderAndEndsOk) {
  env_->response_metadata = {{"x-session", "s1"}};
  auto [sender, receiver] = base::make_bounded_channel<env_pb::JoinRequest>(32);
  // Nothing is sent before the open completes: the server's headers alone
  // admit the stream.
  auto opened = open_join(std::move(receiver));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(opened->metadata.find("x-session")->second, "s1");
  auto& replies = opened->message;
  const std::vector<std::string> ids = {"grpc-req-1", "grpc-req-2", "grpc-req-3", "grpc-req-4"};
  for (const auto& id : ids) send(sender, id);
  for (const auto& id : ids) {
    auto item = next(replies);
    ASSERT_TRUE(item.has_value()) << item.error().message;
    ASSERT_TRUE(item->has_value());
    EXPECT_EQ((*item)->request_id, id);
  }
  { auto closing = std::move(sender); }  // closes the client's side; the stub ends its stream
  auto end = next(replies);
  ASSERT_TRUE(end.has_value()) << end.error().message;
  EXPECT_FALSE(end->has_value());
}

TEST_P(ClientCallTest, RefusedJoinFailsAtOpenWithTheServiceStatus) {
  env_->join_refusal = GrpcStatus{GrpcCode::FailedPrecondition, "environment already has an active Join session", {}};
  auto [sender, receiver] = base::make_bounded_channel<env_pb::JoinRequest>(32);
  auto opened = open_join(std::move(receiver));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code, GrpcCode::FailedPrecondition);
  EXPECT_EQ(opened.error().message, "environment already has an active Join session");
}

TEST_P(ClientCallTest, ErrorItemEndsTheStreamWithItsStatusAfterEarlierReplies) {
  auto [sender, receiver] = base::make_bounded_channel<env_pb::JoinRequest>(32);
  auto opened = open_join(std::move(receiver));
  ASSERT_TRUE(opened.has_value());
  send(sender, "a");
  send(sender, "fail");
  auto first = next(opened->message);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->request_id, "a");
  auto failed = next(opened->message);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, GrpcCode::Aborted);
  EXPECT_EQ(failed.error().message, "join failed on request");
}

TEST_P(ClientCallTest, DroppingTheClientStreamMakesTheServiceSendsFail) {
  env_->keep_join_sender = true;
  auto [sender, receiver] = base::make_bounded_channel<env_pb::JoinRequest>(32);
  {
    auto opened = open_join(std::move(receiver));
    ASSERT_TRUE(opened.has_value());
    send(sender, "a");
    auto first = next(opened->message);
    ASSERT_TRUE(first.has_value() && first->has_value());
  }  // the reply stream is dropped: the call is cancelled
  std::optional<base::BoundedSender<EnvService::JoinStreamItem>> kept;
  {
    std::lock_guard lock(env_->mutex);
    kept = env_->last_join_sender;
  }
  ASSERT_TRUE(kept.has_value());
  bool closed = false;
  for (int i = 0; i < 500 && !closed; ++i) {
    closed = kept->is_closed();
    if (!closed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(closed);
}

// Join with the requests written by the caller's own coroutine.
using WrittenJoin = BidiCallEnds<env_pb::JoinResponse, env_pb::JoinRequest>;

class WrittenJoinTest : public ClientCallTest {
 protected:
  GrpcResult<GrpcResponse<WrittenJoin>> open_written(MessageLimits limits = MessageLimits::system()) {
    return run(open_bidi_call<env_pb::JoinResponse, env_pb::JoinRequest>(channel(), EnvServiceMessages::kJoinPath,
                                                                          GrpcMetadata{}, limits));
  }
  bool write(WrittenJoin& call, std::string id) {
    auto request = join_request(std::move(id));
    return run(call.requests.write(request));
  }
  // The ids of the replies up to the end of the stream; the status when it
  // ends with one.
  std::expected<std::vector<std::string>, GrpcStatus> replies_to_end(WrittenJoin& call) {
    std::vector<std::string> ids;
    for (;;) {
      auto item = next(call.replies);
      if (!item) return std::unexpected(std::move(item.error()));
      if (!*item) return ids;
      ids.push_back((*item)->request_id);
    }
  }
};

TEST_P(WrittenJoinTest, WritesGoOutInOrderAndTheCloseEndsTheStreamAfterTheLastOne) {
  env_->response_metadata = {{"x-session", "s1"}};
  auto opened = open_written();
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(opened->metadata.find("x-session")->second, "s1");
  auto& call = opened->message;
  const std::vector<std::string> ids = {"grpc-req-1", "grpc-req-2", "grpc-req-3", "grpc-req-4"};
  // Back to back, without waiting for replies: the last write is most likely
  // still in flight when the close comes, and must not be lost to it.
  for (const auto& id : ids) ASSERT_TRUE(write(call, id));
  call.requests.close();
  EXPECT_FALSE(write(call, "after-close"));
  auto seen = replies_to_end(call);
  ASSERT_TRUE(seen.has_value()) << seen.error().message;
  EXPECT_EQ(*seen, ids);
}

// A caller's read after a reply is held back until its next write (the
// window update then goes with that request), but a reply the server sends
// with no request before it still arrives: the caller waiting for it starts
// the read held back before it sleeps.
TEST_P(WrittenJoinTest, AReplyThatNoWriteAsksForStillReachesTheWaitingCaller) {
  auto opened = open_written();
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  auto& call = opened->message;
  for (const std::string id : {"a", "b"}) {
    ASSERT_TRUE(write(call, id));
    auto reply = next(call.replies);
    ASSERT_TRUE(reply.has_value() && reply->has_value());
    EXPECT_EQ((*reply)->request_id, id);
  }
  ASSERT_TRUE(write(call, "twice"));
  for (const std::string id : {"twice", "twice-again"}) {
    auto reply = next(call.replies);
    ASSERT_TRUE(reply.has_value() && reply->has_value());
    EXPECT_EQ((*reply)->request_id, id);
  }
  ASSERT_TRUE(write(call, "c"));
  auto last = next(call.replies);
  ASSERT_TRUE(last.has_value() && last->has_value());
  EXPECT_EQ((*last)->request_id, "c");
  call.requests.close();
  auto end = replies_to_end(call);
  ASSERT_TRUE(end.has_value()) << end.error().message;
  EXPECT_TRUE(end->empty());
}

TEST_P(WrittenJoinTest, AWriterDroppedMidCallEndsTheSendingSideLikeAClose) {
  auto opened = open_written();
  ASSERT_TRUE(opened.has_value());
  auto& call = opened->message;
  ASSERT_TRUE(write(call, "a"));
  { auto dropped = std::move(call.requests); }
  auto seen = replies_to_end(call);
  ASSERT_TRUE(seen.has_value()) << seen.error().message;
  EXPECT_EQ(*seen, std::vector<std::string>{"a"});
}

TEST_P(WrittenJoinTest, WritesFailOnceTheServerHasEndedTheCall) {
  auto opened = open_written();
  ASSERT_TRUE(opened.has_value());
  auto& call = opened->message;
  ASSERT_TRUE(write(call, "fail"));
  auto ended = replies_to_end(call);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().code, GrpcCode::Aborted);
  EXPECT_FALSE(write(call, "late"));
  EXPECT_FALSE(write(call, "later"));
}

TEST_P(WrittenJoinTest, ARequestOverTheLimitCancelsTheCallWithTheEncodedLengthStatus) {
  MessageLimits limits = MessageLimits::system();
  limits.max_encoding = 8;
  auto opened = open_written(limits);
  ASSERT_TRUE(opened.has_value());
  auto& call = opened->message;
  // Handed over as far as the writer is concerned; the reader sees why the
  // call ended, as it would for a request queued for a writer task.
  EXPECT_TRUE(write(call, "an-id-longer-than-eight-bytes"));
  auto ended = replies_to_end(call);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().code, GrpcCode::OutOfRange);
  EXPECT_NE(ended.error().message.find("encoded message length too large"), std::string::npos)
      << ended.error().message;
  EXPECT_FALSE(write(call, "a"));
}

TEST_P(WrittenJoinTest, RefusedOpenFailsWithTheServiceStatus) {
  env_->join_refusal = GrpcStatus{GrpcCode::FailedPrecondition, "busy", {}};
  auto opened = open_written();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code, GrpcCode::FailedPrecondition);
  EXPECT_EQ(opened.error().message, "busy");
}

// Client pings as often as gRPC C++ lets a client send them on an idle
// connection (about one a second): a 4.5 s idle stream sees several.
grpc::ChannelArguments pinging_client_arguments() {
  auto args = client_channel_arguments();
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 100);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS, 100);
  return args;
}


TEST_P(ClientCallTest, IdleJoinStreamSurvivesClientPings) {
  start(MessageLimits::system(), {.max_message_size = kMaxMessageSize, .min_recv_ping_interval = 50ms});
  auto [sender, receiver] = base::make_bounded_channel<env_pb::JoinRequest>(32);
  auto opened = open_join(std::move(receiver), channel(pinging_client_arguments()));
  ASSERT_TRUE(opened.has_value());
  std::this_thread::sleep_for(4500ms);
  send(sender, "after-idle");
  auto item = next(opened->message);
  ASSERT_TRUE(item.has_value()) << item.error().message;
  ASSERT_TRUE(item->has_value());
  EXPECT_EQ((*item)->request_id, "after-idle");
}

// The same pings against gRPC C++'s default ping policy (one ping per five
// minutes without data) end the connection: the setting above is what keeps
// the stream alive.
TEST_P(ClientCallTest, IdleJoinStreamDiesUnderTheDefaultPingPolicy) {
  start(MessageLimits::system(), {.max_message_size = kMaxMessageSize, .min_recv_ping_interval = 300'000ms});
  auto [sender, receiver] = base::make_bounded_channel<env_pb::JoinRequest>(32);
  auto opened = open_join(std::move(receiver), channel(pinging_client_arguments()));
  ASSERT_TRUE(opened.has_value());
  std::this_thread::sleep_for(4500ms);
  send(sender, "after-idle");
  auto item = next(opened->message);
  EXPECT_FALSE(item.has_value() && item->has_value());
}

std::string threads_name(const ::testing::TestParamInfo<CallThreads>& info) {
  return info.param == CallThreads::kExecutor ? "Executor" : "Caller";
}

INSTANTIATE_TEST_SUITE_P(Threads, ClientCallTest, ::testing::Values(CallThreads::kExecutor, CallThreads::kCaller),
                         threads_name);
INSTANTIATE_TEST_SUITE_P(Threads, WrittenJoinTest, ::testing::Values(CallThreads::kExecutor, CallThreads::kCaller),
                         threads_name);

}  // namespace grpc_client_call_test
}  // namespace tavrel::wire
