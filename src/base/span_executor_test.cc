// SpanExecutor: every step of a tree spawned on it runs inside its span,
// whichever thread resumes it (a foreign thread's hand-off, a raced
// operation on a strand of its own).
#include "base/span_executor.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/log_capture.h"
#include "base/oneshot.h"
#include "base/runtime.h"
#include "base/test_runtime_fixture.h"
#include "base/timed.h"

namespace tavrel::base {
namespace span_executor_test {

using namespace std::chrono_literals;
using log::LogCapture;

constexpr std::string_view kTarget = "tavrel_test::span_executor";

class SpanExecutorTest : public RuntimeFixture {};

// Waits for a value a plain thread sends, then emits one event.
asio::awaitable<int> wait_for_thread(std::string label) {
  auto [sender, receiver] = make_oneshot<int>();
  std::thread helper([s = std::move(sender)]() mutable {
    std::this_thread::sleep_for(5ms);
    s.send(7);
  });
  auto received = co_await receiver.recv();
  helper.join();
  TAVREL_INFO(kTarget, label);
  co_return received ? *received : -1;
}

asio::awaitable<int> tree() {
  TAVREL_INFO(kTarget, "first step");
  auto direct = wait_for_thread("after a foreign thread's hand-off");
  int a = co_await std::move(direct);
  // A raced operation runs on a strand of its own, over this executor.
  auto inner = wait_for_thread("inside a raced operation");
  auto raced = with_timeout(std::move(inner), std::chrono::steady_clock::now() + 5s);
  auto b = co_await std::move(raced);
  TAVREL_INFO(kTarget, "last step");
  co_return a + (b ? *b : -100);
}

TEST_F(SpanExecutorTest, EveryStepOfTheTreeCarriesTheSpan) {
  LogCapture capture;
  auto outer = [&]() -> asio::awaitable<int> {
    const log::Span span = TAVREL_SPAN(log::Level::Info, kTarget, "test.span", TAVREL_FIELD("id", "s-1"));
    auto in_span = span_executor(co_await asio::this_coro::executor, span);
    auto spawned = asio::co_spawn(std::move(in_span), tree(), asio::use_awaitable);
    co_return co_await std::move(spawned);
  };
  EXPECT_EQ(run(outer()), 14);
  const auto events = capture.find_if([](const auto& e) { return e.target == kTarget; });
  ASSERT_EQ(events.size(), 4u);
  for (const auto& e : events) {
    EXPECT_TRUE(e.in_span("test.span")) << e.message;
    EXPECT_EQ(e.span_field("test.span", "id"), "s-1") << e.message;
  }
}

}  // namespace span_executor_test
}  // namespace tavrel::base
