/*
 * Checks the unbounded channel from both ends: order, closing, a vanished sender or receiver, and
 * waking across threads. Moving an end into a short-lived local destroys it at a chosen point, and
 * this is how the tests make the other end see the channel finish.
 */
#include "base/unbounded_channel.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_runtime_fixture.h"

namespace tavrel::base {
namespace unbounded_channel_test {

using namespace std::chrono_literals;
using UnboundedChannelTest = RuntimeFixture;

TEST_F(UnboundedChannelTest, SendNeverWaitsAndEverythingArrivesInOrder) {
  auto [tx, rx] = make_unbounded_channel<int>();
  // No receiver is running yet, so every value has to be queued for these sends to succeed.
  for (int i = 0; i < 10'000; ++i) ASSERT_TRUE(tx.send(i));
  EXPECT_EQ(rx.size(), 10'000u);
  { auto gone = std::move(tx); }
  auto ordered = run([&]() -> asio::awaitable<bool> {
    int expect = 0;
    // The condition tests the optional and not the number, so the first value, 0, does not end the
    // loop. The loop stops only because the sender is already gone.
    while (auto v = co_await rx.recv()) {
      if (*v != expect++) co_return false;
    }
    // The comparison above catches reordering; this count catches values missing at the end.
    co_return expect == 10'000;
  }());
  EXPECT_TRUE(ordered);
}

TEST_F(UnboundedChannelTest, SendAfterTheReceiverIsGoneIsANoOpReportingFalse) {
  auto [tx, rx] = make_unbounded_channel<std::string>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send("dropped"));
  EXPECT_FALSE(tx.send("still dropped"));
}

TEST_F(UnboundedChannelTest, SendAfterCloseFailsButQueuedValuesStayReceivable) {
  auto [tx, rx] = make_unbounded_channel<int>();
  ASSERT_TRUE(tx.send(1));
  rx.close();
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(rx.try_recv().value(), 1);
  // Once the queue is drained, a closed channel reports kClosed, not kEmpty.
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::kClosed);
}

TEST_F(UnboundedChannelTest, ReceiverWakesForASendFromAnotherThreadThenSeesTheEnd) {
  auto [tx, rx] = make_unbounded_channel<int>();
  // The only sender moves into the thread; if one stayed here, the receive loop would never see
  // the end.
  std::thread producer([t = std::move(tx)]() mutable {
    // Lets the receiver start waiting first, so the send has to wake it.
    std::this_thread::sleep_for(20ms);
    t.send(42);
  });  // the sender goes away when the thread ends
  auto got = run([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }());
  producer.join();
  EXPECT_EQ(got, std::vector<int>{42});
}

TEST_F(UnboundedChannelTest, TryRecvOnAnOpenEmptyChannelIsEmpty) {
  auto [tx, rx] = make_unbounded_channel<int>();
  // `tx` is still alive here, which is why the result is kEmpty and not kClosed.
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::kEmpty);
  EXPECT_EQ(try_recv_error_message(TryRecvError::kEmpty), "channel empty");
  EXPECT_EQ(try_recv_error_message(TryRecvError::kClosed), "channel closed");
}

}  // namespace unbounded_channel_test
}  // namespace tavrel::base
