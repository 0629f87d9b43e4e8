// Dispatch of Join requests: the answer to a request without a kind.
#include "env/server/internal/join_request_handler.h"

#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "env/server/testing/join_request_handler_test_support.h"

namespace tavrel::env {
namespace join_request_handler_test {

constexpr std::string_view kUnrecognized =
    "empty or unrecognized Join request (a newer-edition arm this build does not implement?)";

class JoinRequestHandlerTest : public testing::HandlerTest {
 protected:
  void SetUp() override { serve(2); }

  // Unsupported, recoverable, id echoed, only endpoint_total_ns timed, and
  // no backend operation started.
  void expect_unrecognized(const wire::env_pb::JoinResponse& reply, std::string_view id) {
    EXPECT_EQ(reply.request_id, id);
    EXPECT_EQ(error_of(reply), (wire::env_pb::EnvError{.code = 5,
                                                       .message = std::string(kUnrecognized),
                                                       .is_recoverable = true,
                                                       .debug_info = "",
                                                       .interrupted_episodes = {}}));
    EXPECT_TRUE(reply.endpoint_total_ns.has_value());
    EXPECT_FALSE(reply.queue_ns || reply.decode_ns || reply.user_ns || reply.encode_ns || reply.lane_skew_ns);
    EXPECT_EQ(fake_->total_calls(), 0);
  }
};

TEST_F(JoinRequestHandlerTest, ARequestWithoutAKindIsUnsupportedAndLogsNothingOfItsOwn) {
  base::log::LogCapture capture;
  expect_unrecognized(handle(request_of(std::monostate{}, "grpc-req-7")), "grpc-req-7");
  EXPECT_TRUE(capture.at_level(base::log::Level::Error).empty());
}

TEST_F(JoinRequestHandlerTest, AnUnknownKindFieldFromRawBytesReadsAsNoKind) {
  // request_id (field 5) "r9", then field 9 (a kind a newer edition might
  // add) as an empty length-delimited member.
  const std::string raw = std::string("\x2a\x02r9", 4) + std::string("\x4a\x00", 2);
  auto decoded = wire::proto::decode_message<wire::env_pb::JoinRequest>(base::SharedBytes::copy_of(raw));
  ASSERT_TRUE(decoded.has_value());
  expect_unrecognized(handle(std::move(*decoded)), "r9");
}

TEST_F(JoinRequestHandlerTest, NoKindIsAnsweredWhileTheEnvironmentLockIsHeldElsewhere) {
  auto held = env_->mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  expect_unrecognized(handle(request_of(std::monostate{}, "busy")), "busy");
}

}  // namespace join_request_handler_test
}  // namespace tavrel::env
