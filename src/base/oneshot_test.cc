/*
 * Tests the one-shot channel across threads and inside coroutines, with run driving a coroutine to
 * its result. The cases cover a delivered value, either end leaving early, a repeated send, and a
 * receive that times out before the value is sent.
 */
#include "base/oneshot.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/test_runtime_fixture.h"
#include "base/timed.h"

namespace tavrel::base {
namespace oneshot_test {

using namespace std::chrono_literals;
using OneshotTest = RuntimeFixture;

TEST_F(OneshotTest, ValueSentFromAnotherThreadReachesTheWaitingReceiver) {
  auto [tx, rx] = make_oneshot<std::string>();
  std::thread sender([t = std::move(tx)]() mutable {
    // Gives the receiver time to start waiting, so the send normally has to wake it.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(t.send("reply"));
  });
  // The coroutine reaches rx through the lambda, a temporary that lives until this full statement
  // ends, after run has returned.
  auto got = run([&]() -> asio::awaitable<std::expected<std::string, OneshotError>> { co_return co_await rx.recv(); }());
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "reply");
}

TEST_F(OneshotTest, SendToADroppedReceiverReportsFalse) {
  auto [tx, rx] = make_oneshot<std::unique_ptr<int>>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(std::make_unique<int>(1)));
}

TEST_F(OneshotTest, SenderDroppedWithoutSendingIsSeenByTheReceiver) {
  auto [tx, rx] = make_oneshot<int>();
  std::thread dropper([t = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    // The move into a local makes the sender die on this thread.
    auto gone = std::move(t);
  });
  auto got = run([&]() -> asio::awaitable<std::expected<int, OneshotError>> { co_return co_await rx.recv(); }());
  dropper.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), OneshotError::kSenderDropped);
  EXPECT_EQ(oneshot_error_message(got.error()), "sender dropped");
}

TEST_F(OneshotTest, OnlyTheFirstSendCountsAndTheValueIsKeptUntilReceived) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_FALSE(rx.try_recv().has_value()) << "nothing sent yet";
  EXPECT_TRUE(tx.send(1));
  // Refused because the channel is already done; the stored 1 is not replaced.
  EXPECT_FALSE(tx.send(2));
  { auto gone = std::move(tx); }  // a sender leaving after its send changes nothing
  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value(), 1);
}

TEST_F(OneshotTest, ATimedOutReceiveLeavesTheLaterValueInPlace) {
  auto [tx, rx] = make_oneshot<int>();
  auto first = run([&]() -> asio::awaitable<bool> {
    // The timeout ends this one wait, not rx, so the channel stays open for the send below.
    auto r = co_await with_timeout(rx.recv(), std::chrono::steady_clock::now() + 10ms);
    co_return r.has_value();
  }());
  EXPECT_FALSE(first);
  EXPECT_TRUE(tx.send(9)) << "the receiver is still alive";
  auto got = run([&]() -> asio::awaitable<std::expected<int, OneshotError>> { co_return co_await rx.recv(); }());
  EXPECT_EQ(got.value(), 9);
}

}  // namespace oneshot_test
}  // namespace tavrel::base
