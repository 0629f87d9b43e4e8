// The request span of a Join session: every event emitted while a request is
// handled, whichever thread resumes the handling, carries the request's id
// and kind.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "env/server/testing/env_service_handler_test_support.h"
#include "env/server/internal/run_with_deadline.h"

namespace tavrel::env {
namespace join_session_span_test {

using namespace std::chrono_literals;
using base::log::LogCapture;
using testing::request_with;

constexpr std::string_view kRequestSpan = "tavrel.grpc.server.handle_request";

class JoinSessionSpanTest : public testing::EnvServiceFixture {};

TEST_F(JoinSessionSpanTest, EveryRequestEventCarriesItsRequestsIdAndKind) {
  start();
  auto client = join();
  ASSERT_TRUE(client.has_value());
  LogCapture capture;

  // r-1: a reset that fails after a wait on the blocking pool.
  fake_->script_reset(std::unexpected(spaces::SpaceError::runtime("reset boom")), 20ms);
  send(*client, request_with(wire::env_pb::ResetRequest{}, "r-1"));
  // r-2: a reset that succeeds.
  send(*client, request_with(wire::env_pb::ResetRequest{}, "r-2"));
  // r-3: a step that overruns its deadline: three warnings and the failure.
  // It ends only after the deadline was reported, so a late timer cannot
  // make it look in time.
  fake_->script_step_until(fake_->default_step(), 20ms, [&capture] {
    return !capture
                .find_if([](const base::log::CapturedEvent& e) {
                  return e.message.starts_with("env.step exceeded 1ms deadline");
                })
                .empty();
  });
  wire::env_pb::StepRequest late = step_all();
  late.timeout_ms = 1;
  send(*client, request_with(late, "r-3"));
  // r-4: a step that fails before its deadline.
  fake_->script_step(std::unexpected(spaces::SpaceError::runtime("step boom")), 20ms);
  send(*client, request_with(step_all(), "r-4"));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(next_reply(*client).has_value()) << i;

  struct Expected {
    std::string message_start;
    std::string request_id;
    std::string request_kind;
  };
  const std::vector<Expected> expected = {
      {"env reset failed", "r-1", "reset"},
      {"env.step exceeded 1ms deadline", "r-3", "step"},
      {"env.step completed after its deadline", "r-3", "step"},
      {"env step failed", "r-3", "step"},
      {"env step failed", "r-4", "step"},
  };
  const auto events = capture.events();
  for (const auto& e : expected) {
    bool found = false;
    for (const auto& event : events) {
      if (event.message.rfind(e.message_start, 0) != 0) continue;
      if (event.span_field(kRequestSpan, "request_id") != e.request_id) continue;
      found = true;
      EXPECT_EQ(event.span_field(kRequestSpan, "request_kind"), e.request_kind) << e.message_start;
    }
    EXPECT_TRUE(found) << "no \"" << e.message_start << "\" event inside the span of " << e.request_id;
  }

  // Every reply is prepared inside its own request's span.
  const auto prepared = capture.with_message("env join response prepared");
  ASSERT_EQ(prepared.size(), 4u);
  const std::vector<std::string> ids = {"r-1", "r-2", "r-3", "r-4"};
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    EXPECT_EQ(prepared[i].span_field(kRequestSpan, "request_id"), ids[i]);
    EXPECT_EQ(prepared[i].span_field(kRequestSpan, "request_kind"), i < 2 ? "reset" : "step");
  }
  finish(*client);
}

TEST_F(JoinSessionSpanTest, EventsBetweenRequestsCarryNoRequestSpan) {
  start();
  auto client = join();
  ASSERT_TRUE(client.has_value());
  LogCapture capture;
  send(*client, request_with(wire::env_pb::ResetRequest{}, "r-1"));
  ASSERT_TRUE(next_reply(*client).has_value());
  finish(*client);
  ASSERT_TRUE(eventually([&] { return !capture.with_message("Completing all 3 active episodes: session ended").empty(); }));
  for (const auto& event : capture.with_message("Completing all 3 active episodes: session ended")) {
    EXPECT_FALSE(event.in_span(kRequestSpan)) << "the session's end is no request";
  }
}

}  // namespace join_session_span_test
}  // namespace tavrel::env
