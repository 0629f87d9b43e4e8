// The Join session loop over a real gRPC loopback: ordering, the end after a
// close, a vanishing client, a client that stops reading, a refused
// oversized message, idle activity and a server stop while the backend
// hangs.
#include "env/join_kind_labels.h"
#include "env/server/internal/join_session.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "env/server/testing/env_service_handler_test_support.h"
#include "wire/serve_until_shutdown.h"

namespace tavrel::env {
namespace join_session_test {

using base::log::LogCapture;
using testing::empty_request;
using testing::request_with;
using namespace std::chrono_literals;

TEST(RequestKindLabel, NamesEveryKind) {
  EXPECT_EQ(request_kind_label(empty_request("a")), "empty");
  EXPECT_EQ(request_kind_label(request_with(wire::env_pb::ResetRequest{}, "a")), "reset");
  EXPECT_EQ(request_kind_label(request_with(wire::env_pb::StepRequest{}, "a")), "step");
  EXPECT_EQ(request_kind_label(request_with(wire::env_pb::RenderRequest{}, "a")), "render");
  EXPECT_EQ(request_kind_label(request_with(wire::env_pb::CloseEnvsRequest{}, "a")), "close");
  EXPECT_EQ(request_kind_label(request_with(wire::env_pb::ConfigureEnvRequest{}, "a")), "configure");
}

TEST(JoinStatusDisplay, LongMessagesAreCut) {
  wire::GrpcStatus status{wire::GrpcCode::ResourceExhausted, std::string(100'000, 'x'), {}};
  const std::string shown = join_status_display(status);
  EXPECT_LT(shown.size(), 1024u);
  EXPECT_NE(shown.find("ResourceExhausted"), std::string::npos);
}

class JoinSessionLoop : public testing::EnvServiceFixture {};

TEST_F(JoinSessionLoop, BackToBackRequestsAreAnsweredInOrder) {
  start();
  auto client = join();
  ASSERT_TRUE(client.has_value());
  LogCapture capture;
  // The first is slow: the other two must still come after it.
  fake_->script_reset(fake_->default_reset(), 150ms);
  send(*client, request_with(wire::env_pb::ResetRequest{}, "r-1"));
  send(*client, empty_request("r-2"));
  send(*client, request_with(step_all(), "r-3"));
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto reply = next_reply(*client);
    ASSERT_TRUE(reply.has_value());
    ids.push_back(reply->request_id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"r-1", "r-2", "r-3"}));
  auto spans = capture.spans_named("tavrel.grpc.server.handle_request");
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].field("request_id"), "r-1");
  EXPECT_EQ(spans[0].field("request_kind"), "reset");
  EXPECT_EQ(spans[1].field("request_kind"), "empty");
  EXPECT_EQ(spans[2].field("request_kind"), "step");
  EXPECT_EQ(fake_->max_concurrency(), 1);
}

TEST_F(JoinSessionLoop, AfterTheCloseReplyTheStreamEndsUnanswered) {
  start();
  auto client = join();
  ASSERT_TRUE(client.has_value());
  send(*client, request_with(wire::env_pb::ResetRequest{}, "reset"));
  send(*client, request_with(wire::env_pb::CloseEnvsRequest{"client close"}, "close"));
  send(*client, empty_request("after-close"));
  auto reset = next_reply(*client);
  ASSERT_TRUE(reset.has_value());
  auto close = next_reply(*client);
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->request_id, "close");
  auto* closed = std::get_if<wire::env_pb::CloseEnvsResponse>(&close->kind);
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->final_episodes.size(), kLanes);
  EXPECT_FALSE(next_reply(*client).has_value()) << "a request after the close was answered";
}

TEST_F(JoinSessionLoop, AStreamEndedAtOnceHandlesNothing) {
  start();
  LogCapture capture;
  auto client = join();
  ASSERT_TRUE(client.has_value());
  finish(*client);
  EXPECT_FALSE(session_active());
  EXPECT_TRUE(capture.with_message(kAbruptSessionEpisodes).empty());
  EXPECT_TRUE(capture.spans_named("tavrel.grpc.server.handle_request").empty());
}

TEST_F(JoinSessionLoop, EndedStreamCompletesTheActiveEpisodes) {
  start();
  LogCapture capture;
  auto client = join();
  ASSERT_TRUE(client.has_value());
  send(*client, request_with(wire::env_pb::ResetRequest{}, "reset"));
  ASSERT_TRUE(next_reply(*client).has_value());
  finish(*client);
  auto info = capture.first_with_message(kAbruptSessionEpisodes);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->field("episodes"), std::to_string(kLanes));
  // A later session finds nothing left over: its close hands back only what
  // it started itself (nothing).
  auto next = join();
  ASSERT_TRUE(next.has_value());
  send(*next, request_with(wire::env_pb::CloseEnvsRequest{"client close"}, "close"));
  auto close = next_reply(*next);
  ASSERT_TRUE(close.has_value());
  EXPECT_TRUE(std::get<wire::env_pb::CloseEnvsResponse>(close->kind).final_episodes.empty());
}

TEST_F(JoinSessionLoop, AClientVanishingMidStep) {
  start();
  LogCapture capture;
  {
    auto client = join();
    ASSERT_TRUE(client.has_value());
    send(*client, request_with(wire::env_pb::ResetRequest{}, "reset"));
    ASSERT_TRUE(next_reply(*client).has_value());
    fake_->script_step(fake_->default_step(), 400ms);
    send(*client, request_with(step_all(), "step"));
    ASSERT_TRUE(eventually([&] { return fake_->in_flight() == 1; }));
  }  // the client goes away with its step in flight
  ASSERT_TRUE(eventually([&] { return !capture.with_message(kReplyReceiverClosed).empty(); }));
  ASSERT_TRUE(eventually([&] { return !session_active(); }));
  auto warning = capture.first_with_message(kReplyReceiverClosed);
  EXPECT_EQ(warning->level, base::log::Level::Warn);
  auto info = capture.first_with_message(kAbruptSessionEpisodes);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->field("episodes"), std::to_string(kLanes));
  EXPECT_EQ(fake_->step_calls().size(), 1u);  // the step still ran to its end
}

TEST_F(JoinSessionLoop, AClientThatStopsReadingHoldsTheSessionBackAndLosesNothing) {
  // Each reply is far larger than the client's flow-control window: once
  // the window is full the write in flight cannot end, and the session must
  // stop taking requests instead of holding reply after reply for a client
  // that does not read.
  constexpr std::size_t kFrameBytes = std::size_t{1} << 20;
  constexpr std::size_t kRequests = 16;
  // The window's worth of replies, the one in flight and the one waiting
  // for it, with room to spare; far fewer than the requests sent.
  constexpr std::size_t kHeldAtMost = 8;
  start();
  const auto frame = base::SharedBytes::copy_of(std::string(kFrameBytes, 'f'));
  fake_->set_default_frame(frame);
  auto client = join();
  ASSERT_TRUE(client.has_value());
  for (std::size_t i = 0; i < kRequests; ++i) {
    send(*client, request_with(wire::env_pb::RenderRequest{}, "render-" + std::to_string(i)));
  }
  // Settled: no further request taken for half a second.
  std::size_t handled = 0;
  for (auto unchanged_since = std::chrono::steady_clock::now();
       std::chrono::steady_clock::now() - unchanged_since < 500ms;) {
    std::this_thread::sleep_for(20ms);
    const auto now = fake_->render_calls().size();
    if (now != handled) {
      handled = now;
      unchanged_since = std::chrono::steady_clock::now();
    }
  }
  EXPECT_GE(handled, 1u);
  EXPECT_LE(handled, kHeldAtMost) << "the session went on answering a client that reads nothing";

  for (std::size_t i = 0; i < kRequests; ++i) {
    auto reply = next_reply(*client);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->request_id, "render-" + std::to_string(i));
    auto* render = std::get_if<wire::env_pb::RenderResponse>(&reply->kind);
    ASSERT_NE(render, nullptr);
    ASSERT_TRUE(render->frame.has_value());
    EXPECT_EQ(render->frame->size(), kFrameBytes);
  }
  EXPECT_EQ(fake_->render_calls().size(), kRequests);
  finish(*client);
}

TEST_F(JoinSessionLoop, AnOversizedMessageEndsTheSession) {
  start({}, EnvVariant::Vectorized, std::nullopt, /*max_decoding=*/256);
  LogCapture capture;
  auto client = join();
  ASSERT_TRUE(client.has_value());
  send(*client, empty_request(std::string(4096, 'i')));
  close_requests(*client);
  ASSERT_TRUE(eventually([&] { return !session_active(); }));
  auto closed = capture.find_if([](const auto& e) { return e.message.starts_with("join stream closed: "); });
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].level, base::log::Level::Debug);
  EXPECT_NE(closed[0].message.find("decoded message length too large"), std::string::npos) << closed[0].message;
  EXPECT_TRUE(join().has_value());
}

TEST_F(JoinSessionLoop, EachRequestIsOneActivity) {
  auto [sender, receiver] = base::make_unbounded_channel<wire::SessionActivity>();
  start({}, EnvVariant::Vectorized, sender);
  auto client = join();
  ASSERT_TRUE(client.has_value());
  EXPECT_FALSE(receiver.try_recv().has_value()) << "an idle session counts no activity";
  send(*client, empty_request("a"));
  ASSERT_TRUE(next_reply(*client).has_value());
  send(*client, empty_request("b"));
  ASSERT_TRUE(next_reply(*client).has_value());
  std::vector<wire::SessionActivity> seen;
  while (auto notice = receiver.try_recv()) seen.push_back(*notice);
  using enum wire::SessionActivity;
  EXPECT_EQ(seen, (std::vector<wire::SessionActivity>{Started, Ended, Started, Ended}));
}

TEST_F(JoinSessionLoop, TheServerStopsWhileTheBackendHangs) {
  start();
  auto client = join();
  ASSERT_TRUE(client.has_value());
  fake_->script_step(fake_->default_step(), std::chrono::hours(1));
  send(*client, request_with(step_all(), "hung"));
  close_requests(*client);  // the session is busy in the step and reads no further
  ASSERT_TRUE(eventually([&] { return fake_->in_flight() == 1; }));

  wire::ServedServer served{router_, std::move(server_), nullptr, std::move(listener_)};
  ASSERT_TRUE(lifecycle_.request_shutdown("test stop"));
  const auto began = std::chrono::steady_clock::now();
  auto result = run(wire::serve_until_shutdown(300ms, lifecycle_, std::move(served)));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_NE(result.end, wire::ServeEnd::ServerStopped);
  // The client's stream ends too, without the hung step's reply.
  auto item = run(client->replies.next());
  EXPECT_TRUE(!item || !*item);
}

}  // namespace join_session_test
}  // namespace tavrel::env
