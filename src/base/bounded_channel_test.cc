/*
 * Checks a bounded channel through its two ends: waiting for room, closing from either side,
 * cancelled waits, and receives raced against a stop signal. Coroutines run on the fixture's
 * runtime through run() or block_on(), while plain threads supply competing sends or a delayed
 * event that wakes a waiting side. Moving an end into a short-lived variable destroys it at a
 * known point, which is how several tests close a side. Helper threads are joined before their
 * results are checked and before the locals they borrow go out of scope.
 */
#include "base/bounded_channel.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <variant>
#include <optional>

#include <gtest/gtest.h>

#include "base/cancel_signal.h"
#include "base/test_runtime_fixture.h"
#include "base/timed.h"

namespace tavrel::base {
namespace bounded_channel_test {

using namespace std::chrono_literals;

using BoundedChannelTest = RuntimeFixture;

TEST_F(BoundedChannelTest, SendFailsWithTheValueOnceTheReceiverIsGone) {
  auto [tx, rx] = make_bounded_channel<std::string>(4);
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  // Room is not the issue here, as the queue of 4 is empty: the send fails only because the
  // receiver is gone.
  auto sent = run([&]() -> asio::awaitable<std::expected<void, SendError<std::string>>> {
    co_return co_await tx.send("lost?");
  }());
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().value, "lost?");
  EXPECT_EQ(sent.error().message(), "channel closed");
  auto tried = tx.try_send("again");
  ASSERT_FALSE(tried.has_value());
  EXPECT_EQ(tried.error().kind, TrySendError<std::string>::Kind::kClosed);
  EXPECT_EQ(tried.error().value, "again");
}

TEST_F(BoundedChannelTest, ReceiverDrainsQueuedValuesAfterEverySenderIsGone) {
  auto [tx, rx] = make_bounded_channel<int>(8);
  {
    auto second = tx;  // copies count as senders
    ASSERT_TRUE(tx.try_send(1).has_value());
    ASSERT_TRUE(second.try_send(2).has_value());
    // Both senders die at the end of this scope, gone first and then second, leaving 1 and 2
    // queued with nobody to add more.
    auto gone = std::move(tx);
  }
  auto got = run([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  // With the queue drained and no sender left, the answer is kClosed rather than kEmpty, which
  // would suggest that a value may still come.
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::kClosed);
}

TEST_F(BoundedChannelTest, RecvWaitingOnAnEmptyChannelSeesTheEndWhenTheLastSenderGoes) {
  auto [tx, rx] = make_bounded_channel<int>(1);
  // The lambda is mutable so that it can move t out; the last sender then dies inside the thread
  // after the sleep, normally while recv is already suspended.
  std::thread dropper([t = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto gone = std::move(t);
  });
  auto got = run([&]() -> asio::awaitable<std::optional<int>> { co_return co_await rx.recv(); }());
  dropper.join();
  EXPECT_FALSE(got.has_value());
}

TEST_F(BoundedChannelTest, SendWaitsWhileFullAndResumesWhenSpaceFrees) {
  auto [tx, rx] = make_bounded_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1).has_value());
  // The single slot holds 1, so this attempt is refused at once and 2 is not queued.
  auto full = tx.try_send(2);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, TrySendError<int>::Kind::kFull);
  EXPECT_EQ(full.error().message(), "channel full");

  std::atomic<bool> second_sent{false};
  auto sender = std::thread([&, t = tx]() mutable {
    // block_on ties up this helper thread until the send ends; a run that yields no result counts
    // as not sent.
    auto r = rt_->block_on([&]() -> asio::awaitable<bool> { co_return (co_await t.send(2)).has_value(); }());
    second_sent = r.value_or(false);
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(second_sent.load()) << "send must wait while the channel is full";
  // Taking 1 frees the only slot, which lets the waiting send of 2 finish and the join below
  // return.
  EXPECT_EQ(rx.try_recv().value(), 1);
  sender.join();
  EXPECT_TRUE(second_sent.load());
  EXPECT_EQ(rx.try_recv().value(), 2);
}

TEST_F(BoundedChannelTest, BlockedSendersAreServedInArrivalOrder) {
  auto [tx, rx] = make_bounded_channel<int>(1);
  // Fills the only slot, so that the four sends that follow have to wait.
  ASSERT_TRUE(tx.try_send(0).has_value());
  std::vector<std::thread> senders;
  for (int i = 1; i <= 4; ++i) {
    // i is captured by value because the loop goes on changing it while the thread runs.
    senders.emplace_back([&, i, t = tx]() mutable {
      (void)rt_->block_on([&]() -> asio::awaitable<void> { (void)co_await t.send(int{i}); }());
    });
    // Each sender joins the line before the next one starts.
    while (rx.waiting_senders() < static_cast<std::size_t>(i)) std::this_thread::sleep_for(1ms);
  }
  std::vector<int> got;
  run([&]() -> asio::awaitable<void> {
    // Five receives cover the queued 0 and the four waiting values; each one makes room for the
    // sender at the head of the line.
    for (int i = 0; i < 5; ++i) got.push_back(*co_await rx.recv());
  }());
  for (auto& s : senders) s.join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(BoundedChannelTest, DroppingTheReceiverFailsABlockedSendAndHandsTheValueBack) {
  auto [tx, rx] = make_bounded_channel<std::string>(1);
  // Occupies the only slot, so the send of "blocked" can end only by the receiver going away.
  ASSERT_TRUE(tx.try_send("queued").has_value());
  std::thread closer([r = std::move(rx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto gone = std::move(r);
  });
  auto sent = run([&]() -> asio::awaitable<std::expected<void, SendError<std::string>>> {
    co_return co_await tx.send("blocked");
  }());
  closer.join();
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().value, "blocked");
}

TEST_F(BoundedChannelTest, CloseStopsSendersButKeepsQueuedValues) {
  auto [tx, rx] = make_bounded_channel<int>(4);
  ASSERT_TRUE(tx.try_send(7).has_value());
  // Unlike destroying the receiver, close() keeps the queue: 7 can still be read although new
  // sends are refused.
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.try_send(8).has_value());
  auto got = run([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }());
  // The sender still exists; the closed receiver ends after the queue anyway.
  EXPECT_EQ(got, (std::vector<int>{7}));
}

TEST_F(BoundedChannelTest, TimedOutRecvTakesNothingAndTheNextRecvGetsTheValue) {
  auto [tx, rx] = make_bounded_channel<int>(2);
  // Two layers of result: the outer one is empty on a timeout, the inner one is empty at the end
  // of the channel.
  auto first = run([&]() -> asio::awaitable<std::expected<std::optional<int>, TimedOut>> {
    co_return co_await with_timeout(rx.recv(), std::chrono::steady_clock::now() + 10ms);
  }());
  EXPECT_FALSE(first.has_value());
  // Sent after the timeout; if the abandoned recv were still registered, it could swallow this 5.
  ASSERT_TRUE(tx.try_send(5).has_value());
  auto second = run([&]() -> asio::awaitable<std::optional<int>> { co_return co_await rx.recv(); }());
  EXPECT_EQ(second, 5);
}

TEST_F(BoundedChannelTest, CancelledSendLeavesTheLineWithoutQueueing) {
  auto [tx, rx] = make_bounded_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1).has_value());
  auto timed = run([&]() -> asio::awaitable<bool> {
    // The slot stays taken for the whole 10 ms, so the send of 2 is cancelled while waiting in
    // line.
    auto r = co_await with_timeout(tx.send(2), std::chrono::steady_clock::now() + 10ms);
    co_return r.has_value();
  }());
  EXPECT_FALSE(timed);
  EXPECT_EQ(rx.try_recv().value(), 1);
  // kEmpty shows that freeing the slot did not bring in the cancelled 2.
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::kEmpty);
  EXPECT_TRUE(tx.try_send(3).has_value()) << "the cancelled sender must not hold a place in line";
}

// Several producers on other threads, one consumer: every value arrives once,
// and each producer's values arrive in its own order.
TEST_F(BoundedChannelTest, ProducersOnManyThreadsDeliverEverythingInPerProducerOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  // 4 producers send 500 values each through 3 slots, so 2000 values compete for little room and
  // senders have to queue.
  auto [tx, rx] = make_bounded_channel<std::pair<int, int>>(3);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p, t = tx]() mutable {
      (void)rt_->block_on([&]() -> asio::awaitable<void> {
        for (int i = 0; i < kEach; ++i) (void)co_await t.send({p, i});
      }());
    });
  }
  { auto gone = std::move(tx); }
  auto counts = run([&]() -> asio::awaitable<std::vector<int>> {
    // next[p] is the sequence number due from producer p, and also the count received from it:
    // with next[2] at 7, only {2, 7} is in order.
    std::vector<int> next(kProducers, 0);
    bool in_order = true;
    while (auto v = co_await rx.recv()) {
      in_order = in_order && v->second == next[v->first];
      ++next[v->first];
    }
    // An empty vector cannot equal the expected one, so a wrong order fails the final comparison
    // even when the counts are right.
    if (!in_order) next.clear();
    co_return next;
  }());
  for (auto& t : producers) t.join();
  EXPECT_EQ(counts, std::vector<int>(kProducers, kEach));
}

// recv_until: one waiter for the value and the signal; the side that loses
// is forgotten, nothing throws, and a stop takes no value.
TEST_F(BoundedChannelTest, RecvUntilGivesTheValueOrTheStopAndTakesNothingWhenStopped) {
  using Outcome = std::variant<std::optional<int>, RecvStopped>;
  struct Case {
    const char* name;
    bool queued;       // a value is queued before the wait
    bool fired;        // the signal has fired before the wait
    bool send_later;   // a value arrives while waiting
    bool fire_later;   // the signal fires while waiting
    bool senders_gone; // the only sender goes before the wait
    // Index into Outcome: 0 is a received value or the end of the channel, 1 is the stop.
    int expected_index;
  };
  const Case cases[] = {
      {"queued value", true, false, false, false, false, 0},
      {"fired signal wins over a queued value", true, true, false, false, false, 1},
      {"value while waiting", false, false, true, false, false, 0},
      {"signal while waiting", false, false, false, true, false, 1},
      {"closed channel", false, false, false, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_bounded_channel<int>(2);
    CancelSignal stop;
    if (c.queued) {
      ASSERT_TRUE(tx.try_send(7).has_value());
    }
    if (c.fired) stop.trigger();
    // The optional lets a case destroy the only sender before the wait, while the others keep it
    // alive past the receive.
    std::optional<BoundedSender<int>> sender(std::move(tx));
    if (c.senders_gone) sender.reset();
    std::thread later([&] {
      std::this_thread::sleep_for(20ms);
      // sender is dereferenced only when send_later is set, and no case sets that together with
      // senders_gone.
      if (c.send_later) (void)sender->try_send(9);
      if (c.fire_later) stop.trigger();
    });
    bool threw = false;
    auto got = run([&]() -> asio::awaitable<Outcome> {
      try {
        co_return co_await rx.recv_until(stop);
      } catch (...) {
        threw = true;
      }
      // Reached only after an exception. It looks like a stop, so threw is what tells the two
      // apart.
      co_return Outcome(std::in_place_index<1>);
    }());
    // Joined before the fatal assertion below, since leaving the scope with a joinable thread
    // would terminate the process.
    later.join();
    EXPECT_FALSE(threw);
    ASSERT_EQ(got.index(), static_cast<std::size_t>(c.expected_index));
    if (c.expected_index == 0) {
      const auto& value = std::get<0>(got);
      if (c.senders_gone) {
        EXPECT_FALSE(value.has_value());
      } else {
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(*value, c.queued ? 7 : 9);
      }
    } else if (c.queued) {
      // The stop took nothing: the queued value is still there.
      auto left = rx.try_recv();
      ASSERT_TRUE(left.has_value());
      EXPECT_EQ(*left, 7);
    }
  }
}

// A long-lived signal raced against many receives: every value arrives in
// order, the stop ends the loop once, and a value sent after the stop stays
// queued for a plain receive.
TEST_F(BoundedChannelTest, RecvUntilReceivesEveryValueInOrderUntilTheStop) {
  // With one slot, the feeder spins on try_send until the receiver has taken the previous value.
  auto [tx, rx] = make_bounded_channel<int>(1);
  CancelSignal stop;
  std::thread feeder([&, t = std::move(tx)]() mutable {
    for (int i = 0; i < 200; ++i) {
      while (!t.try_send(i).has_value()) std::this_thread::yield();
    }
    // Gives the receiver time to take 199 before the signal fires, because a fired signal wins
    // over a queued value.
    std::this_thread::sleep_for(20ms);
    stop.trigger();
    // Lets the receive loop see the stop and end before 1000 is queued.
    std::this_thread::sleep_for(20ms);
    (void)t.try_send(1000);
  });
  auto got = run([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    for (;;) {
      auto next = co_await rx.recv_until(stop);
      if (next.index() == 1) break;
      // The feeder holds its sender until after the stop, so the end of the channel cannot come
      // first and the optional holds a value.
      out.push_back(*std::get<0>(next));
    }
    co_return out;
  }());
  feeder.join();
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
  EXPECT_FALSE(stop.trigger());  // already fired, once
  auto last = rx.try_recv();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, 1000);
}

}  // namespace bounded_channel_test
}  // namespace tavrel::base
