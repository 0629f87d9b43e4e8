// Render, close and configure requests.
#include "env/server/internal/render_close_configure.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "env/server/testing/join_request_handler_test_support.h"

namespace tavrel::env {
namespace render_close_configure_test {

using namespace std::chrono_literals;

// Sends render, close and configure requests through the Join handler to a fake backend, then
// checks the reply, the log entries and the episode account. Close tests first create episodes
// with resets, because close answers from the account and not from the backend. A log capture must
// exist before the request whose entries it is to see. One test uses two threads to show that a
// render past its deadline still keeps other backend work out.
class RenderCloseConfigureTest : public testing::HandlerTest {
 protected:
  // With a single lane, a second reset has to displace the episode of the first, which the close
  // test depends on.
  void SetUp() override { serve(1); }

  wire::env_pb::JoinResponse configure(std::string edition) {
    return handle(request_of(wire::env_pb::ConfigureEnvRequest{.selected_workflow_edition = std::move(edition)}));
  }
};

TEST_F(RenderCloseConfigureTest, ConfigureAcceptsEmptyAndPaddedEdition) {
  for (std::string edition : {"", "  2026.06-0.1.0-rc.8\t", "2026.06-0.1.0-rc.8"}) {
    EXPECT_TRUE(std::holds_alternative<wire::env_pb::ConfigureEnvResponse>(configure(edition).kind))
        << "[" << edition << "]";
  }
}

TEST_F(RenderCloseConfigureTest, ConfigureRefusesOtherEditionsQuoted) {
  struct Case {
    std::string edition;
    // The edition as the error message shows it, in quotes and escaped: a real line break in the
    // input appears as a backslash followed by n.
    std::string shown;
  };
  const Case cases[] = {
      {"   ", R"("   ")"},                    // blanks are not the empty edition
      {R"(2026"x)", R"("2026\"x")"},          // a quotation mark is escaped
      {"a\\b\n", R"("a\\b\n")"},
  };
  for (const Case& c : cases) {
    auto reply = configure(c.edition);
    const auto& error = error_of(reply);
    // 2 is the wire number of InvalidAction, the code unsupported_edition_error sets.
    EXPECT_EQ(error.code, 2);
    EXPECT_FALSE(error.is_recoverable);
    EXPECT_EQ(error.message, "runtime pinned this env to workflow edition " + c.shown +
                                 ", which this env build does not implement (implements [\"2026.06-0.1.0-rc.8\"])");
  }
  // A refusal stores nothing: an empty edition afterwards is fine.
  EXPECT_TRUE(std::holds_alternative<wire::env_pb::ConfigureEnvResponse>(configure("").kind));
}

TEST_F(RenderCloseConfigureTest, CloseReturnsInterruptedThenActiveEpisodes) {
  handle(request_of(reset_of({}, {}, {"first"})));
  // Takes over the only lane, so "first" becomes an interrupted episode and "second" the active
  // one.
  handle(request_of(reset_of({}, {}, {"second"})));
  base::log::LogCapture capture;
  auto reply = handle(request_of(wire::env_pb::CloseEnvsRequest{.reason = "whatever"}));
  auto* close = std::get_if<wire::env_pb::CloseEnvsResponse>(&reply.kind);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(ids_of(close->final_episodes), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(tracker_->value.is_empty());
  EXPECT_EQ(fake_->close_calls(), 0) << "a close request does not close the environment";
  // The log counts active episodes only, hence 1 although the reply returns two.
  auto info = capture.first_with_message("Completing all 1 active episodes: client close");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->level, base::log::Level::Info);

  // The first close emptied the account, so closing again succeeds with nothing to return.
  auto again = handle(request_of(wire::env_pb::CloseEnvsRequest{}));
  EXPECT_TRUE(std::get<wire::env_pb::CloseEnvsResponse>(again.kind).final_episodes.empty());
}

TEST_F(RenderCloseConfigureTest, OverrunningRenderEndsBeforeTheNextBackendOperation) {
  base::log::LogCapture capture;
  // A 200 ms render against the 1 ms timeout below makes the overrun certain.
  fake_->script_render(RenderFrame{base::SharedBytes::copy_of(std::string_view("png"))}, 200ms);
  auto render = std::async(std::launch::async, [&] {
    return handle(request_of(wire::env_pb::RenderRequest{.env_indices = {}, .timeout_ms = 1}, "render"));
  });
  while (fake_->in_flight() == 0) std::this_thread::sleep_for(1ms);
  // Sent only once the render is in flight. Started earlier, the step could win the environment
  // lock and the test would show nothing about the overrun.
  auto step = std::async(std::launch::async, [&] { return handle(request_of(step_of(), "step")); });

  auto render_reply = render.get();
  auto step_reply = step.get();
  EXPECT_EQ(error_of(render_reply).code, 1);
  // The client is told of the timeout, not given the late frame, even though the backend call runs
  // to its end.
  EXPECT_EQ(error_of(render_reply).message, "env.render timed out after 1ms");
  EXPECT_TRUE(std::holds_alternative<wire::env_pb::StepResponse>(step_reply.kind));
  // A maximum of 1 means the step waited for the late render to finish; releasing the lock at the
  // deadline would allow 2.
  EXPECT_EQ(fake_->max_concurrency(), 1);
  auto failed = capture.first_with_message("env render failed");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->field("error"), "[Timeout] env.render timed out after 1ms");
}

TEST_F(RenderCloseConfigureTest, RenderOfTwoLanesIsRefusedByTheBackendSide) {
  base::log::LogCapture capture;
  auto reply = handle(request_of(wire::env_pb::RenderRequest{.env_indices = {0, 1}, .timeout_ms = 0}));
  // 5 is the wire number of Unsupported, set by render_env_index.
  EXPECT_EQ(error_of(reply).code, 5);
  EXPECT_TRUE(error_of(reply).is_recoverable);
  EXPECT_EQ(error_of(reply).message, "render requests support at most one env_index");
  // Queue time is present even on a refusal, because handle_render fills it in before looking at
  // the outcome.
  EXPECT_TRUE(reply.queue_ns.has_value());
  auto failed = capture.first_with_message("env render failed");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->field("error"), "[Unsupported] render requests support at most one env_index");
}

TEST_F(RenderCloseConfigureTest, RenderWithoutFrameIsAnsweredWithNone) {
  base::log::LogCapture capture;
  auto reply = handle(request_of(wire::env_pb::RenderRequest{}));
  auto* render = std::get_if<wire::env_pb::RenderResponse>(&reply.kind);
  ASSERT_NE(render, nullptr);
  EXPECT_FALSE(render->frame.has_value());
  // A missing frame is logged as a size of 0, so this field alone does not tell it from an empty
  // frame.
  EXPECT_EQ(capture.first_with_message("env render completed")->field("frame_bytes"), "0");
}

}  // namespace render_close_configure_test
}  // namespace tavrel::env
