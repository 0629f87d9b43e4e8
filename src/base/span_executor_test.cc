// SpanExecutor: every step of a tree spawned on it runs inside its span,
// whichever thread resumes it (a foreign thread's hand-off, a raced
// operation on a strand of its own).
#include "base/span_executor.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// What a hand-off through the span executor keeps of asio's properties:
// a post or defer from inside the context runs after the current handler
// (never blocking), a dispatch runs at once (possibly blocking), and each
// runs with the span entered.
TEST(SpanExecutorProperties, HandOffsKeepTheirBlockingAndEnterTheSpan) {
  struct Case {
    const char* name;
    std::function<void(const asio::any_io_executor&, std::function<void()>)> hand_off;
    bool runs_at_once;
  };
  const std::vector<Case> cases = {
      {"post", [](const auto& ex, auto f) { asio::post(ex, std::move(f)); }, false},
      {"defer", [](const auto& ex, auto f) { asio::defer(ex, std::move(f)); }, false},
      {"dispatch", [](const auto& ex, auto f) { asio::dispatch(ex, std::move(f)); }, true},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    const log::Span span = log::Span::create(log::Level::Info, kTarget, "test.hand_off");
    const asio::any_io_executor in_span = span_executor(io.get_executor(), span);
    bool ran = false;
    bool ran_at_once = false;
    bool in_the_span = false;
    asio::post(io, [&] {
      c.hand_off(in_span, [&] {
        ran = true;
        in_the_span = log::Span::current().data() == span.data();
      });
      ran_at_once = ran;
    });
    io.run();
    EXPECT_TRUE(ran) << c.name;
    EXPECT_EQ(ran_at_once, c.runs_at_once) << c.name;
    EXPECT_TRUE(in_the_span) << c.name;
    EXPECT_EQ(log::Span::current().data(), nullptr) << c.name;
  }
}

// A tree spawned on a span executor counts as work of its context while it
// waits for another thread, so a context run without a work guard of its
// own does not return before the tree has finished.
TEST(SpanExecutorProperties, WaitingTreeKeepsItsContextRunning) {
  asio::io_context io;
  const log::Span span = log::Span::create(log::Level::Info, kTarget, "test.work");
  std::optional<int> result;
  asio::co_spawn(span_executor(io.get_executor(), span), wait_for_thread("waited"),
                 [&](std::exception_ptr, int value) { result = value; });
  io.run();
  EXPECT_EQ(result, 7);
}

// Copies compare equal; another span or another inner executor does not.
TEST(SpanExecutorProperties, EqualityFollowsSpanAndInnerExecutor) {
  asio::io_context io;
  asio::io_context other;
  const log::Span span = log::Span::create(log::Level::Info, kTarget, "test.equal");
  const log::Span second = log::Span::create(log::Level::Info, kTarget, "test.equal");
  const asio::any_io_executor a = span_executor(io.get_executor(), span);
  const asio::any_io_executor copy = a;
  EXPECT_EQ(a, copy);
  EXPECT_EQ(a, span_executor(io.get_executor(), span));
  EXPECT_NE(a, span_executor(io.get_executor(), second));
  EXPECT_NE(a, span_executor(other.get_executor(), span));
  EXPECT_NE(a, asio::any_io_executor(asio::require(a, asio::execution::blocking.never)));
}

}  // namespace span_executor_test
}  // namespace tavrel::base
