// Compressed request messages: no compression is ever negotiated, so a
// message flagged as compressed is refused whatever grpc-encoding says, and
// its bytes are never decoded as if they were plain.
#include <string>

#include <gtest/gtest.h>

#include "wire/env_pb.h"
#include "wire/http2_test_client.h"
#include "wire/proto_message.h"
#include "wire/service_test_support.h"

namespace tavrel::wire {
namespace service_compression_test {

using testing::grpc_frame;
using testing::percent_decode;
using testing::post_grpc;

// Starts a server per test and posts hand-built gRPC frames to it, then judges the answer by the
// reply's status and message and by the env_ counters of calls that reached the service. The
// Shutdown tests share one valid payload, so the compressed flag and the headers are all that
// differ between a refused call and a served one. Join is tested apart because its handler is
// entered even when the message is flagged.
constexpr const char* kCompressedFlagText =
    "protocol error: received message with compressed-flag but no grpc-encoding was specified";

// A valid ShutdownRequest: read as plain, it would be answered.
std::string plain_shutdown_request() {
  // The base record has to be emplaced before reason can be set through it.
  env_pb::ShutdownRequest request;
  request.base.emplace();
  request.base->reason = "compressed?";
  auto bytes = proto::encode_to_vector(request);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class CompressionTest : public testing::ServiceFixture {
 protected:
  void SetUp() override { start(); }
};

TEST_F(CompressionTest, FlaggedMessagesAreRefusedWhateverTheEncodingHeader) {
  struct Case {
    const char* encoding;  // grpc-encoding header, nullptr for none
    const char* status;
    std::string message;
    const char* why;
  };
  const Case cases[] = {
      {nullptr, "13", kCompressedFlagText, "flagged with no encoding named"},
      {"identity", "13", kCompressedFlagText, "identity compresses nothing"},
      {"snappy", "13", kCompressedFlagText, "gRPC core drops an unknown encoding before the service"},
      {"gzip", "12", "Compression algorithm 'gzip' is disabled.", "gRPC core refuses it from the headers"},
      {"deflate", "12", "Compression algorithm 'deflate' is disabled.", "gRPC core refuses it from the headers"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers;
    // A null encoding sends no grpc-encoding header at all, which is a different case from sending
    // "identity".
    if (c.encoding) headers.push_back(std::string("grpc-encoding: ") + c.encoding);
    auto reply = post_grpc(port_, std::string(EnvServiceMessages::kShutdownPath),
                           grpc_frame(plain_shutdown_request(), /*compressed=*/true), headers);
    EXPECT_EQ(reply.get("grpc-status"), c.status) << c.why;
    // The grpc-message trailer travels percent-encoded, so it is decoded before the comparison.
    EXPECT_EQ(percent_decode(reply.get("grpc-message")), c.message) << c.why;
  }
  // Checked after the loop, so the zero covers all five cases together.
  EXPECT_EQ(env_->shutdown_calls, 0) << "a compressed body reached the service";
}

// The control for the refusals: the same bytes without the flag are answered with 0, so the
// payload itself cannot be what gets a flagged call refused.
TEST_F(CompressionTest, TheSamePlainMessageIsServed) {
  auto reply = post_grpc(port_, std::string(EnvServiceMessages::kShutdownPath), grpc_frame(plain_shutdown_request()));
  EXPECT_EQ(reply.get("grpc-status"), "0");
  EXPECT_EQ(env_->shutdown_calls, 1);
}

TEST_F(CompressionTest, AFlaggedJoinMessageIsNeverAnswered) {
  env_pb::JoinRequest request;
  request.request_id = "compressed";
  auto bytes = proto::encode_to_vector(request);
  const std::string body = grpc_frame(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), true);
  // Join receives its requests as a stream, so the service is called before a message has been
  // decoded. That is why join_calls is 1 here while shutdown_calls stays 0 above, and why the
  // check rests on the empty reply body.
  auto reply = post_grpc(port_, std::string(EnvServiceMessages::kJoinPath), body);
  EXPECT_TRUE(reply.body.empty()) << "a reply was decoded from compressed bytes";
  EXPECT_EQ(env_->join_calls, 1);
}

}  // namespace service_compression_test
}  // namespace tavrel::wire
