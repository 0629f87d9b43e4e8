// The server adaptors against a real server on 127.0.0.1: dispatch, the
// unary and Join handlers, the limits and the statuses they answer with,
// seen on the wire through hand-framed HTTP/2 requests.
#include "wire/service_adaptor.h"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "wire/env_pb.h"
#include "wire/http2_test_client.h"
#include "wire/model_pb.h"
#include "wire/proto_message.h"
#include "wire/service_test_support.h"

namespace tavrel::wire {
namespace service_adaptor_test {

using testing::grpc_frame;
using testing::percent_decode;
using testing::post_grpc;

template <class T>
std::string encoded(const T& message) {
  auto bytes = proto::encode_to_vector(message);
  // The length is passed explicitly because encoded messages may contain zero bytes, which would
  // end a plain C string early.
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string shutdown_request(std::string reason) {
  env_pb::ShutdownRequest request;
  // The nested message is optional, so it has to be created before its reason can be set.
  request.base.emplace();
  request.base->reason = std::move(reason);
  return encoded(request);
}

// A HandshakeRequest of exactly `size` bytes: an undeclared bytes field 15
// whose payload fills the rest (the decoder skips it).
std::string padded_handshake(std::size_t size) {
  std::string out;
  // The tag is the field number shifted left by three plus wire type 2 (length-delimited): 15 * 8
  // + 2 = 122. Fifteen is the highest field number whose tag still fits in one byte, which the
  // size arithmetic below counts on.
  out.push_back(static_cast<char>((15 << 3) | 2));
  // Length prefix as a varint; find the payload length that makes the total fit.
  for (std::size_t varint_len = 1; varint_len <= 5; ++varint_len) {
    // Stops before the unsigned subtraction below could wrap around, as it would for a size of 0
    // or 1.
    if (size < 1 + varint_len) break;
    std::size_t payload = size - 1 - varint_len;
    std::string prefix;
    std::size_t v = payload;
    // The body runs at least once, so a payload of 0 still gets its one length byte: size 2
    // becomes the tag and a zero.
    do {
      unsigned char b = v & 0x7F;
      v >>= 7;
      if (v) b |= 0x80;
      prefix.push_back(static_cast<char>(b));
    } while (v);
    // Accepts the guess only if the length really takes that many bytes. For size 64 the first
    // guess leaves a payload of 62, which needs one byte, and 1 + 1 + 62 = 64. For 256 MiB the
    // fourth guess fits: 1 + 4 + 268435451.
    if (prefix.size() == varint_len) {
      out += prefix;
      out.append(payload, 'x');
      return out;
    }
  }
  // Some sizes have no fit. For 130, a one-byte length leaves a payload of 128, which needs two
  // bytes, and a two-byte length leaves 127, which needs one. The test is then marked failed and
  // goes on with the lone tag byte.
  ADD_FAILURE() << "cannot pad to " << size;
  return out;
}

class AdaptorTest : public testing::ServiceFixture {
 protected:
  // Gives each test a server with the default settings; tests that need other limits or the model
  // service call start again before their first request.
  void SetUp() override { start(); }
};

struct UnknownPathCase {
  const char* path;
  const char* why;
};

TEST_F(AdaptorTest, PathsNamingNoMethodGetTrailersOnlyUnimplemented) {
  // Dispatch compares the whole path byte for byte, so a change of case or one extra slash is
  // enough to miss. The model path is well formed but fails here because the default server
  // carries only the environment service.
  const UnknownPathCase cases[] = {
      {"/tavrel.env.v1.EnvService/join", "method name in lower case"},
      {"/tavrel.env.v1.EnvService/Join/", "trailing slash"},
      {"/tavrel.env.v1.EnvService/Reset", "no such method"},
      {"/tavrel.env.v1.envservice/Join", "service name in lower case"},
      {"/tavrel.model.v1.ModelService/Join", "a service this server does not serve"},
      {"/", "root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " (" + c.why + ")");
    auto reply = post_grpc(port_, c.path, "");
    ASSERT_EQ(reply.result, CURLE_OK);
    // A gRPC failure still travels as HTTP 200; the outcome is in grpc-status, where 12 is
    // UNIMPLEMENTED.
    EXPECT_EQ(reply.http_status, 200);
    EXPECT_EQ(reply.get("grpc-status"), "12");
    EXPECT_EQ(reply.get("content-type"), "application/grpc");
    EXPECT_FALSE(reply.has("grpc-message"));
    EXPECT_TRUE(reply.body.empty());
  }
  EXPECT_EQ(env_->handshake_calls + env_->join_calls + env_->shutdown_calls, 0);
}

// With no message in the body, the read loop of run_unary ends at once with no request held, and
// the call finishes with status 13 before the operation is invoked.
TEST_F(AdaptorTest, EmptyUnaryBodyIsMissingRequestAndNeverReachesTheService) {
  for (const char* path : {EnvServiceMessages::kHandshakePath.data(), EnvServiceMessages::kShutdownPath.data()}) {
    SCOPED_TRACE(path);
    auto reply = post_grpc(port_, path, "");
    ASSERT_EQ(reply.result, CURLE_OK);
    EXPECT_EQ(reply.get("grpc-status"), "13");
    EXPECT_EQ(percent_decode(reply.get("grpc-message")), "Missing request message.");
    EXPECT_TRUE(reply.body.empty());
  }
  EXPECT_EQ(env_->handshake_calls, 0);
  EXPECT_EQ(env_->shutdown_calls, 0);
}

TEST_F(AdaptorTest, UnaryBodyWithTwoMessagesUsesTheFirst) {
  auto reply = post_grpc(port_, std::string(EnvServiceMessages::kShutdownPath),
                         grpc_frame(shutdown_request("first")) + grpc_frame(shutdown_request("second")));
  ASSERT_EQ(reply.result, CURLE_OK);
  EXPECT_EQ(reply.get("grpc-status"), "0");
  // run_unary reads the body to its end but keeps only the first message, so two frames still make
  // one call.
  ASSERT_EQ(env_->shutdown_calls, 1);
  std::lock_guard lock(env_->mutex);
  ASSERT_TRUE(env_->last_shutdown && env_->last_shutdown->base);
  EXPECT_EQ(env_->last_shutdown->base->reason, "first");
}

TEST_F(AdaptorTest, UndecodableMessagesFailWithTheDecoderText) {
  // Field 1 (base) sent as a varint instead of a message.
  const std::string bad("\x08\x01", 2);
  // The expected text comes from running the decoder on the same bytes, so this test checks that
  // the adaptor passes the text on and does not fix its wording.
  auto expected = proto::decode_message<env_pb::ShutdownRequest>(base::SharedBytes::copy_of(bad));
  ASSERT_FALSE(expected.has_value());
  struct Case {
    std::string body;
    const char* why;
  } cases[] = {
      {grpc_frame(bad), "the request itself"},
      {grpc_frame(shutdown_request("ok")) + grpc_frame(bad), "a discarded second message"},
  };
  // The second case holds a valid request, yet it must fail too: the whole body is decoded before
  // the service is called, so a bad later message stops the call even though its content would be
  // dropped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto reply = post_grpc(port_, std::string(EnvServiceMessages::kShutdownPath), c.body);
    EXPECT_EQ(reply.get("grpc-status"), "13");
    EXPECT_EQ(percent_decode(reply.get("grpc-message")), expected.error().message());
  }
  EXPECT_EQ(env_->shutdown_calls, 0);
}

TEST_F(AdaptorTest, RequestMessagesOverTheLoweredLimitAreOutOfRange) {
  start({.max_decoding = 64, .max_encoding = kMaxMessageSize});
  // The limit is inclusive: 64 bytes pass and 65 do not. The size counts the message alone,
  // without the frame's prefix.
  auto at_limit = post_grpc(port_, std::string(EnvServiceMessages::kHandshakePath), grpc_frame(padded_handshake(64)));
  EXPECT_EQ(at_limit.get("grpc-status"), "0");
  EXPECT_EQ(env_->handshake_calls, 1);

  auto over = post_grpc(port_, std::string(EnvServiceMessages::kHandshakePath), grpc_frame(padded_handshake(65)));
  EXPECT_EQ(over.get("grpc-status"), "11");
  EXPECT_EQ(percent_decode(over.get("grpc-message")),
            "Error, decoded message length too large: found 65 bytes, the limit is: 64 bytes");
  // Still 1 from the request at the limit, so the larger one was refused before the service saw
  // it.
  EXPECT_EQ(env_->handshake_calls, 1);
}

// Labelled: moves 256 MiB over loopback.
TEST_F(AdaptorTest, RealLimit256MiBAcceptsExactlyTheLimitAndRefusesOneMore) {
  auto at_limit = post_grpc(port_, std::string(EnvServiceMessages::kHandshakePath),
                            grpc_frame(padded_handshake(kMaxMessageSize)));
  EXPECT_EQ(at_limit.get("grpc-status"), "0");
  EXPECT_EQ(env_->handshake_calls, 1);
  // One more is refused at its prefix, before its body is sent (libcurl
  // would drop an answer that comes while it still uploads).
  auto over = testing::post_grpc_streamed(port_, std::string(EnvServiceMessages::kHandshakePath),
                                          {.announced = kMaxMessageSize + 1, .sent = 0, .hold_open = false, .compressed = false});
  EXPECT_EQ(over.get("grpc-status"), "11") << "curl result " << over.result << " (" << curl_easy_strerror(over.result)
                                           << "), HTTP " << over.http_status << ", " << over.headers.size()
                                           << " header lines";
  // No body bytes were sent, so the length in this text can only come from the one announced in
  // the frame prefix.
  EXPECT_EQ(percent_decode(over.get("grpc-message")),
            "Error, decoded message length too large: found 268435457 bytes, the limit is: 268435456 bytes");
  EXPECT_EQ(env_->handshake_calls, 1);
}

TEST_F(AdaptorTest, RepliesOverTheEncodingLimitAreOutOfRange) {
  start({.max_decoding = kMaxMessageSize, .max_encoding = 16});
  env_->handshake_text = std::string(40, 'r');
  env_pb::HandshakeResponse reply_message;
  reply_message.base.emplace();
  reply_message.base->compatible = true;
  reply_message.base->error_message = env_->handshake_text;
  // The refusal names the length of the reply that was not sent, so the same reply is built here
  // to measure it. Its text alone takes 40 bytes, well over the limit of 16.
  std::size_t length = encoded_len(reply_message);

  auto reply = post_grpc(port_, std::string(EnvServiceMessages::kHandshakePath), grpc_frame(padded_handshake(8)));
  EXPECT_EQ(reply.get("grpc-status"), "11");
  EXPECT_EQ(percent_decode(reply.get("grpc-message")),
            "Error, encoded message length too large: found " + std::to_string(length) +
                " bytes, the limit is: 16 bytes");
  // The reply is measured before anything is written, so a refused one leaves no partial body. A
  // unary call ends here, unlike Join, which first tries a smaller error reply in its place.
  EXPECT_TRUE(reply.body.empty());
}

TEST_F(AdaptorTest, QueryAfterThePathStillDispatchesAndModelShutdownIsServed) {
  start(MessageLimits::system(), {}, /*with_model=*/true);
  auto reply = post_grpc(port_, std::string(ModelServiceMessages::kShutdownPath) + "?trace=1",
                         grpc_frame(shutdown_request("from outside")));
  EXPECT_EQ(reply.get("grpc-status"), "0");
  EXPECT_EQ(model_->shutdown_calls, 1);
  // Both services have a Shutdown method; the zero here shows that the service name in the path
  // chose the implementation.
  EXPECT_EQ(env_->shutdown_calls, 0);
}

TEST_F(AdaptorTest, ServiceStatusesPassThroughUnchanged) {
  env_->handshake_error = GrpcStatus{GrpcCode::Unauthenticated, "invalid env token", {{"x-reason", "token"}}};
  // The request has to be decodable, or the call would end with the decoder's status before the
  // service could give its own.
  auto reply = post_grpc(port_, std::string(EnvServiceMessages::kHandshakePath), grpc_frame(padded_handshake(4)));
  EXPECT_EQ(reply.http_status, 200);
  EXPECT_EQ(reply.get("grpc-status"), "16");
  EXPECT_EQ(percent_decode(reply.get("grpc-message")), "invalid env token");
  // Metadata attached to the service's status must reach the client along with its code and text.
  EXPECT_EQ(reply.get("x-reason"), "token");
  EXPECT_TRUE(reply.body.empty());
}

TEST_F(AdaptorTest, RefusedJoinIsTrailersOnlyWithTheServiceStatus) {
  env_->join_refusal = GrpcStatus{
      GrpcCode::FailedPrecondition,
      "environment already has an active Join session; only one client may be connected at a time", {}};
  // No body: the refusal comes before anything is read, and an unread body
  // would race the stream's reset with curl's upload.
  auto reply = post_grpc(port_, std::string(EnvServiceMessages::kJoinPath), "");
  // run_join finishes a refused call before it sends the initial metadata, so no reply comes ahead
  // of the status.
  EXPECT_EQ(reply.get("grpc-status"), "9");
  EXPECT_EQ(percent_decode(reply.get("grpc-message")), env_->join_refusal->message);
  EXPECT_TRUE(reply.body.empty());
}

TEST_F(AdaptorTest, JoinOverHttp2RepliesInOrderThenEndsOk) {
  std::string body;
  for (const char* id : {"a", "b", "c"}) {
    env_pb::JoinRequest request;
    request.request_id = id;
    body += grpc_frame(encoded(request));
  }
  // All three requests go out in one body whose end closes the inbound stream, which lets the call
  // finish with OK.
  auto reply = post_grpc(port_, std::string(EnvServiceMessages::kJoinPath), body);
  EXPECT_EQ(reply.get("grpc-status"), "0");
  std::string expected;
  for (const char* id : {"a", "b", "c"}) {
    env_pb::JoinResponse response;
    response.request_id = id;
    expected += grpc_frame(encoded(response));
  }
  // Comparing the raw bytes checks the order, the framing and the absence of extra replies at
  // once.
  EXPECT_EQ(reply.body, expected);
}

// Compression is refused by gRPC core, which is told to accept none; the
// status text is its own (see docs/architecture.md, "gRPC adaptors").
TEST_F(AdaptorTest, GzipRequestsAreUnimplementedBeforeTheService) {
  // No body: gRPC core answers from the headers alone, and an unread body
  // would race its stream reset with curl's upload.
  auto reply = post_grpc(port_, std::string(EnvServiceMessages::kShutdownPath), "", {"grpc-encoding: gzip"});
  EXPECT_EQ(reply.get("grpc-status"), "12");
  // Unknown paths also get status 12 but carry no message, so this text tells the two refusals
  // apart. Had the header been ignored, the empty body would have given 13 for a missing request.
  EXPECT_EQ(percent_decode(reply.get("grpc-message")), "Compression algorithm 'gzip' is disabled.");
  EXPECT_EQ(env_->shutdown_calls, 0);
}

}  // namespace service_adaptor_test
}  // namespace tavrel::wire
