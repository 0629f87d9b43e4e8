// Every server's connections pass through the relay: a message announcing
// more than the limit is refused at its prefix, with the server's memory
// measured in a child process, while ordinary calls pass unchanged.
#include "wire/http2_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "wire/child_server_testing.h"
#include "wire/env_pb.h"
#include "wire/grpc_client_call.h"
#include "wire/http2_frame.h"
#include "wire/http2_test_client.h"
#include "wire/proto_message.h"
#include "wire/raw_http2_call_testing.h"
#include "wire/resident_memory_testing.h"
#include "wire/service_test_support.h"

namespace tavrel::wire {
namespace http2_relay_test {

using namespace std::chrono_literals;

constexpr const char* kChildVariable = "TAVREL_RELAY_TEST_CHILD";
constexpr std::uint64_t kMostGrowth = 64u << 20;

std::string too_large_text(std::uint64_t announced) {
  return "Error, decoded message length too large: found " + std::to_string(announced) +
         " bytes, the limit is: 268435456 bytes";
}

// The server side of the test below, run only as its child: the stub
// environment and model services with the system's limits.
class RelayChild : public testing::ServiceFixture {};

TEST_F(RelayChild, DISABLED_Serve) {
  int report = -1;
  int control = -1;
  if (!testing::child_descriptors(kChildVariable, report, control)) {
    GTEST_SKIP() << "runs as the child of OversizedMessages.AreRefusedAtThePrefixWithoutBeingBuffered";
  }
  start(MessageLimits::system(), {}, /*with_model=*/true);
  ASSERT_FALSE(HasFatalFailure());
  testing::serve_until_parent_ends(port_, report, control);
}

TEST(OversizedMessages, AreRefusedAtThePrefixWithoutBeingBuffered) {
  testing::ChildServer child("RelayChild.DISABLED_Serve", kChildVariable);
  const int port = child.port();
  ASSERT_GT(port, 0) << "the child server did not start: " << child.failure();
  struct Case {
    const char* why;
    std::string_view path;
    std::uint32_t announced;
    std::uint64_t body;
    bool hold_open;
  } cases[] = {
      {"300 MB announced, no body, the stream left open", EnvServiceMessages::kHandshakePath, 300'000'000, 0, true},
      {"2 GiB announced, 600 MB offered", EnvServiceMessages::kHandshakePath, 2'147'483'648u, 600'000'000, false},
      {"a Join stream announcing the largest length", EnvServiceMessages::kJoinPath, 0xFFFF'FFFF, 600'000'000, true},
      {"one over the limit to the model service", ModelServiceMessages::kHandshakePath, 268'435'457, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing::ResidentGrowth growth(child.pid());
    auto result = testing::raw_http2_call(
        port, {.path = std::string(c.path), .announced = c.announced, .body_bytes = c.body, .hold_open = c.hold_open});
    ASSERT_TRUE(result.connected);
    EXPECT_TRUE(result.ended) << "no status for the call";
    EXPECT_EQ(result.field(":status"), "200");
    EXPECT_EQ(result.field("grpc-status"), "11");
    EXPECT_EQ(testing::percent_decode(result.field("grpc-message")), too_large_text(c.announced));
    if (!c.hold_open || c.body > 0) {
      EXPECT_TRUE(result.reset) << "the client was not told to stop sending";
    }
    EXPECT_LT(result.body_sent, kMostGrowth) << "the client was let send on";
    EXPECT_LT(growth.peak_growth(), kMostGrowth) << "bytes the server took in for a refused call";
  }
}

class RelayedServer : public testing::ServiceFixture {
 protected:
  void SetUp() override { start(); }
};

TEST_F(RelayedServer, CurlSeesTheRefusalAndTheServiceIsNeverCalled) {
  // libcurl's own HTTP/2 decoder reads the refusal's header block.
  auto reply = testing::post_grpc_streamed(port_, std::string(EnvServiceMessages::kHandshakePath),
                                           {.announced = 300'000'000, .sent = 0, .hold_open = false, .compressed = false});
  EXPECT_EQ(reply.http_status, 200);
  EXPECT_EQ(reply.get("content-type"), "application/grpc");
  EXPECT_EQ(reply.get("grpc-status"), "11") << "curl: " << curl_easy_strerror(reply.result);
  EXPECT_EQ(testing::percent_decode(reply.get("grpc-message")), too_large_text(300'000'000));
  EXPECT_EQ(env_->handshake_calls, 0);

  // The connection and the server go on: a good call after it is served.
  env_pb::HandshakeRequest request;
  request.base.emplace();
  auto bytes = proto::encode_to_vector(request);
  auto good = testing::post_grpc(port_, std::string(EnvServiceMessages::kHandshakePath),
                                 testing::grpc_frame(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  EXPECT_EQ(good.get("grpc-status"), "0");
  EXPECT_EQ(env_->handshake_calls, 1);
}

TEST_F(RelayedServer, LargeRepliesReachTheTypedClientWhole) {
  // Replies of a megabyte each, many relay buffers long: the relay's writes
  // to the client fill the socket and resume where they stopped.
  env_->handshake_text = std::string(1 << 20, 'h');
  auto ch = channel();
  for (int i = 0; i < 20; ++i) {
    env_pb::HandshakeRequest request;
    request.base.emplace();
    request.base->protocol_generation = std::string(100'000, 'q');
    auto reply = run(unary_call<env_pb::HandshakeResponse>(ch, EnvServiceMessages::kHandshakePath,
                                                           GrpcRequest<env_pb::HandshakeRequest>{{}, request},
                                                           MessageLimits::system()));
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    ASSERT_TRUE(reply->message.base.has_value());
    EXPECT_EQ(reply->message.base->error_message, env_->handshake_text);
  }
  std::lock_guard lock(env_->mutex);
  ASSERT_TRUE(env_->last_handshake && env_->last_handshake->base);
  EXPECT_EQ(env_->last_handshake->base->protocol_generation, std::string(100'000, 'q'));
}

TEST(Http2Relay, AConnectionGoesOnAfterRetirementUntilItsPeerCloses) {
  auto relay = Http2Relay::start(64);
  ASSERT_TRUE(relay.has_value()) << relay.error();
  int client_pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client_pair), 0);
  auto served = (*relay)->adopt(client_pair[0]);
  ASSERT_TRUE(served.has_value());
  ::fcntl(*served, F_SETFL, ::fcntl(*served, F_GETFL) & ~O_NONBLOCK);
  (*relay)->retire();

  // Bytes written on either side arrive on the other, the preface first.
  const std::string preface(http2::kClientPreface);
  ASSERT_EQ(::write(client_pair[1], preface.data(), preface.size()), static_cast<ssize_t>(preface.size()));
  std::string got(preface.size(), '\0');
  ASSERT_EQ(::recv(*served, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, preface);
  const std::string settings("\0\0\0\4\0\0\0\0\0", 9);
  ASSERT_EQ(::write(*served, settings.data(), settings.size()), 9);
  std::string back(9, '\0');
  ASSERT_EQ(::recv(client_pair[1], back.data(), back.size(), MSG_WAITALL), 9);
  EXPECT_EQ(back, settings);

  // gRPC's side closing closes the client's.
  ::close(*served);
  char byte = 0;
  EXPECT_EQ(::recv(client_pair[1], &byte, 1, 0), 0);
  ::close(client_pair[1]);
}

TEST(Http2Relay, WhatGrpcSentBeforeClosingReachesTheClientThoughItLeftBytesUnread) {
  // A server shutting down closes its side of a connection right after the
  // last call's status, often with a frame of the client's still unread;
  // its socket then reports an error to the relay. The status must still
  // reach the client before the end. The close can race the relay's read,
  // so several connections are tried.
  auto relay = Http2Relay::start(64);
  ASSERT_TRUE(relay.has_value()) << relay.error();
  const std::string preface(http2::kClientPreface);
  const std::string settings("\0\0\0\4\0\0\0\0\0", 9);
  const std::string settings_ack("\0\0\0\4\1\0\0\0\0", 9);
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE(attempt);
    int client_pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client_pair), 0);
    auto served = (*relay)->adopt(client_pair[0]);
    ASSERT_TRUE(served.has_value());
    ::fcntl(*served, F_SETFL, ::fcntl(*served, F_GETFL) & ~O_NONBLOCK);
    const std::string sent = preface + settings_ack;
    ASSERT_EQ(::write(client_pair[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    std::string got(preface.size(), '\0');
    ASSERT_EQ(::recv(*served, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
    pollfd unread{*served, POLLIN, 0};
    ASSERT_EQ(::poll(&unread, 1, 5000), 1) << "the client's second frame did not arrive";

    ASSERT_EQ(::write(*served, settings.data(), settings.size()), 9);
    ::close(*served);
    std::string back(9, '\0');
    EXPECT_EQ(::recv(client_pair[1], back.data(), back.size(), MSG_WAITALL), 9);
    EXPECT_EQ(back, settings);
    char byte = 0;
    EXPECT_EQ(::recv(client_pair[1], &byte, 1, 0), 0);
    ::close(client_pair[1]);
  }
}

TEST(Http2Relay, ASocketAlsoHeldByAForkedChildStaysQuietOnceItsConnectionCloses) {
  // A child forked between accept and exec holds a copy of the client's
  // socket; the relay's own close then leaves the socket open. What the
  // client sends after must not reach the closed connection (under ASan a
  // stale registration shows as a use after free), and the relay goes on.
  auto relay = Http2Relay::start(64);
  ASSERT_TRUE(relay.has_value()) << relay.error();
  int client_pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client_pair), 0);
  const int childs_copy = ::dup(client_pair[0]);
  ASSERT_GE(childs_copy, 0);
  auto served = (*relay)->adopt(client_pair[0]);
  ASSERT_TRUE(served.has_value());
  ::close(*served);
  const std::string preface(http2::kClientPreface);
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(::write(client_pair[1], preface.data(), preface.size()), static_cast<ssize_t>(preface.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::close(childs_copy);
  ::close(client_pair[1]);

  int next_pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, next_pair), 0);
  auto next = (*relay)->adopt(next_pair[0]);
  ASSERT_TRUE(next.has_value());
  ::fcntl(*next, F_SETFL, ::fcntl(*next, F_GETFL) & ~O_NONBLOCK);
  ASSERT_EQ(::write(next_pair[1], preface.data(), preface.size()), static_cast<ssize_t>(preface.size()));
  std::string got(preface.size(), '\0');
  ASSERT_EQ(::recv(*next, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, preface);
  ::close(*next);
  ::close(next_pair[1]);
}

}  // namespace http2_relay_test
}  // namespace tavrel::wire
