/*
 * Exercises the queue with real threads. Each test fills it to its capacity of three and then
 * watches a fourth send, which is released by free room, by the receiver closing or by a signal's
 * end. Short sleeps give that send time to block, and helper threads are joined before the queue
 * is destroyed.
 */
#include "viewer/record/frame_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tavrel::viewer {
namespace frame_queue_test {

// The tag doubles as the width, which lets the tests recognise a frame and check the order.
QueuedFrame frame(std::uint32_t tag) { return {{static_cast<std::uint8_t>(tag)}, tag, 1, 1}; }

TEST(FrameQueue, HoldsThreeAndDrainsInOrderAfterTheSenderCloses) {
  FrameQueue queue;
  for (std::uint32_t i = 1; i <= 3; ++i) ASSERT_TRUE(queue.send(frame(i)));
  std::atomic<bool> fourth_queued{false};
  std::thread sender([&] {
    EXPECT_TRUE(queue.send(frame(4)));
    fourth_queued = true;
    queue.close_sender();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fourth_queued.load()) << "a fourth frame waits for room";
  // Taking frame 1 makes room for frame 4, and the last receive blocks until it arrives, so no
  // further sleep is needed.
  for (std::uint32_t i = 1; i <= 4; ++i) {
    const auto got = queue.receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->width, i);
  }
  sender.join();
  EXPECT_FALSE(queue.receive().has_value()) << "closed and empty";
}

TEST(FrameQueue, ClosingTheReceiverReleasesABlockedSender) {
  FrameQueue queue;
  for (std::uint32_t i = 1; i <= 3; ++i) ASSERT_TRUE(queue.send(frame(i)));
  std::thread receiver_leaves([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    queue.close_receiver();
  });
  // Should the close win the race, the send is refused all the same.
  EXPECT_FALSE(queue.send(frame(4)));
  receiver_leaves.join();
  EXPECT_FALSE(queue.send(frame(5)));
}

TEST(FrameQueue, ASignalsEndRefusesSendersAndLetsTheQueuedFramesThrough) {
  FrameQueue queue;
  for (std::uint32_t i = 1; i <= 3; ++i) ASSERT_TRUE(queue.send(frame(i)));
  std::thread ending([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    queue.end_for_signal();
  });
  EXPECT_FALSE(queue.send(frame(4))) << "a sender blocked on the full queue is refused";
  ending.join();
  EXPECT_TRUE(queue.ended_for_signal());
  EXPECT_FALSE(queue.send(frame(5)));
  for (std::uint32_t i = 1; i <= 3; ++i) {
    const auto got = queue.receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->width, i);
  }
  EXPECT_FALSE(queue.receive().has_value());
  const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  // A signal closes only the sending side, so this wait runs to its 20 ms deadline.
  EXPECT_FALSE(queue.wait_receiver_closed(soon));
  queue.close_receiver();
  // The deadline is already due, so true can only come from the closed flag.
  EXPECT_TRUE(queue.wait_receiver_closed(std::chrono::steady_clock::now()));
}

}  // namespace frame_queue_test
}  // namespace tavrel::viewer
