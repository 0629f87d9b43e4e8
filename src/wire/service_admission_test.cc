// The implementation's admission check runs before the adaptor reads any
// request message, on every method: a refused caller's body is never taken
// in, however large it announces itself.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "wire/env_pb.h"
#include "wire/http2_test_client.h"
#include "wire/proto_message.h"
#include "wire/resident_memory_testing.h"
#include "wire/service_test_support.h"

namespace tavrel::wire {
namespace service_admission_test {

using testing::percent_decode;

const GrpcStatus kRefusal{GrpcCode::Unauthenticated, "invalid env token", {}};

class AdmissionTest : public testing::ServiceFixture {
 protected:
  void SetUp() override {
    env_->admission_refusal = kRefusal;
    start();
  }
};

TEST_F(AdmissionTest, EveryMethodIsRefusedBeforeItsBodyIsRead) {
  struct Case {
    std::string_view path;
    const char* body;  // undecodable: a read would answer 13, not 16
  };
  const Case cases[] = {
      {EnvServiceMessages::kHandshakePath, "\x00\x00\x00\x00\x02\xff\xff"},
      {EnvServiceMessages::kJoinPath, "\x00\x00\x00\x00\x02\xff\xff"},
      {EnvServiceMessages::kShutdownPath, "\x00\x00\x00\x00\x02\xff\xff"},
  };
  for (const auto& c : cases) {
    auto reply = testing::post_grpc(port_, std::string(c.path), std::string(c.body, 7));
    EXPECT_EQ(reply.get("grpc-status"), "16") << c.path;
    EXPECT_EQ(percent_decode(reply.get("grpc-message")), "invalid env token") << c.path;
  }
  // One admission per call, each answered once.
  EXPECT_EQ(env_->admission_calls, 3);
  EXPECT_EQ(env_->handshake_calls + env_->join_calls + env_->shutdown_calls, 0);
}

// 250 MB: under the message limit, so the call is the service's to judge
// (one announcing more is refused at its prefix whatever its token).
TEST_F(AdmissionTest, ARefusedCallAnnouncing250MBIsAnsweredWithoutBufferingIt) {
  const std::string path(EnvServiceMessages::kHandshakePath);
  // The prefix alone, then the end of the stream: a server that read before
  // judging would answer 13 "Missing request message." instead.
  auto prefix_only = testing::post_grpc_streamed(
      port_, path, {.announced = 250'000'000, .sent = 0, .hold_open = false, .compressed = false});
  EXPECT_EQ(prefix_only.get("grpc-status"), "16") << "curl: " << curl_easy_strerror(prefix_only.result);
  EXPECT_EQ(percent_decode(prefix_only.get("grpc-message")), "invalid env token");

  // The whole 250 MB offered: the refused call takes none of it in.
  testing::ResidentGrowth growth;
  auto whole = testing::post_grpc_streamed(
      port_, path, {.announced = 250'000'000, .sent = 250'000'000, .hold_open = false, .compressed = false});
  EXPECT_LT(growth.peak_growth(), 64u << 20) << "bytes taken in for a refused call";
  // The refusal comes while the body is still going out, and is kept.
  EXPECT_EQ(whole.get("grpc-status"), "16");
  EXPECT_EQ(env_->handshake_calls, 0);
}

TEST_F(AdmissionTest, AnAdmittedCallReachesTheService) {
  env_->admission_refusal.reset();
  env_pb::HandshakeRequest request;
  request.base.emplace();
  auto bytes = proto::encode_to_vector(request);
  auto reply = testing::post_grpc(port_, std::string(EnvServiceMessages::kHandshakePath),
                                  testing::grpc_frame(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  EXPECT_EQ(reply.get("grpc-status"), "0");
  EXPECT_EQ(env_->admission_calls, 1);
  EXPECT_EQ(env_->handshake_calls, 1);
}

}  // namespace service_admission_test
}  // namespace tavrel::wire
