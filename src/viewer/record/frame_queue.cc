/*
 * Passes frames from one thread to another under a single mutex, with separate conditions for
 * room, for a frame or the end, and for the receiver's leaving. Each closing call sets its flags
 * under the lock, then wakes the waiters those flags can release. No flag is ever cleared, so a
 * closed end stays closed.
 */
#include "viewer/record/frame_queue.h"

#include <utility>

namespace tavrel::viewer {

bool FrameQueue::send(QueuedFrame frame) {
  {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return receiver_closed_ || ended_for_signal_ || frames_.size() < kCapacity; });
    // Checked again because the wait also ends on a closed queue, even one with room.
    if (receiver_closed_ || ended_for_signal_) return false;
    frames_.push_back(std::move(frame));
  }
  not_empty_.notify_one();
  return true;
}

void FrameQueue::close_sender() {
  {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
  }
  not_empty_.notify_all();
}

std::optional<QueuedFrame> FrameQueue::receive() {
  std::optional<QueuedFrame> frame;
  {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return sender_closed_ || !frames_.empty(); });
    // Emptiness, not the flag, decides the end, so frames queued before closing still come out.
    if (frames_.empty()) return std::nullopt;
    frame = std::move(frames_.front());
    frames_.pop_front();
  }
  not_full_.notify_one();
  return frame;
}

void FrameQueue::close_receiver() {
  // Declared outside the locked block, so the frames' memory is freed after the mutex is released.
  std::deque<QueuedFrame> dropped;
  {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    dropped.swap(frames_);
  }
  not_full_.notify_all();
  receiver_gone_.notify_all();
}

void FrameQueue::end_for_signal() {
  {
    std::lock_guard lock(mutex_);
    ended_for_signal_ = true;
    sender_closed_ = true;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
}

bool FrameQueue::ended_for_signal() const {
  std::lock_guard lock(mutex_);
  return ended_for_signal_;
}

bool FrameQueue::wait_receiver_closed(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // Returns the flag itself, so a receiver already closed gives true even when the deadline has
  // passed.
  return receiver_gone_.wait_until(lock, deadline, [&] { return receiver_closed_; });
}

}  // namespace tavrel::viewer
