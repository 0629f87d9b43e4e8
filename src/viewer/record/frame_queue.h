// FrameQueue: the bounded hand-over of frames from the recording's caller to
// its encoder thread.
//
// Shared (shared_ptr) by the VideoWriter on the caller's thread, the one
// sender, and the encoder thread, the one receiver. A plain mutex and two
// condition variables: both ends are ordinary threads that may block, which
// the coroutine channels of base are not made for. Closing the sending end is
// the only end-of-input signal; the receiver drains what is queued first.
// Closing the receiving end (the encoder thread leaving) wakes a blocked
// sender and refuses further frames, so the caller never waits on a queue
// nobody empties. A termination signal ends the recording from a third
// thread (see open_recordings.h): the receiver takes what is queued, then
// sees the end, and every send is refused from then on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace tavrel::viewer {

// One frame as the caller handed it over: height × width × channels bytes,
// interleaved (HWC), rows from the top; checked only on the encoder thread.
struct QueuedFrame {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;
};

class FrameQueue {
 public:
  static constexpr std::size_t kCapacity = 3;

  // Queues the frame, blocking while kCapacity frames wait. Returns false, and
  // drops the frame, once the receiving end is closed or a signal ended the
  // recording.
  bool send(QueuedFrame frame);
  // The sending end is gone: the receiver takes what is queued, then sees the end.
  void close_sender();

  // The next frame, blocking while none waits; nothing once the sending end is
  // closed and every queued frame was taken.
  std::optional<QueuedFrame> receive();
  // The receiving end is gone: queued frames are dropped, senders refused.
  void close_receiver();

  // A termination signal ends the recording: as close_sender, and a sender
  // blocked on a full queue, or any later one, is refused.
  void end_for_signal();
  bool ended_for_signal() const;
  // True once the receiving end is closed; false when `deadline` came first.
  bool wait_receiver_closed(std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::condition_variable receiver_gone_;
  std::deque<QueuedFrame> frames_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  bool ended_for_signal_ = false;
};

}  // namespace tavrel::viewer
