#include "viewer/record/open_recordings.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "viewer/termination_signals.h"

namespace tavrel::viewer {

namespace {

// A child forked from the process finds its parent's recordings here, whose
// encoder threads are not in it: they are passed over.
struct OpenRecording {
  std::weak_ptr<FrameQueue> queue;
  pid_t process = 0;
};

struct OpenRecordings {
  std::mutex mutex;
  std::vector<OpenRecording> queues;
};

OpenRecordings& open_recordings() {
  static auto* recordings = new OpenRecordings;
  return *recordings;
}

// On "tavrel-sig-end": every encoder thread takes the frames already queued,
// completes its file and closes its receiving end.
void end_open_recordings(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::shared_ptr<FrameQueue>> live;
  {
    OpenRecordings& recordings = open_recordings();
    std::lock_guard lock(recordings.mutex);
    for (const auto& entry : recordings.queues) {
      if (entry.process != ::getpid()) continue;
      if (auto queue = entry.queue.lock()) live.push_back(std::move(queue));
    }
  }
  for (const auto& queue : live) queue->end_for_signal();
  for (const auto& queue : live) (void)queue->wait_receiver_closed(deadline);
}

}  // namespace

void remember_open_recording(const std::shared_ptr<FrameQueue>& frames) {
  {
    OpenRecordings& recordings = open_recordings();
    std::lock_guard lock(recordings.mutex);
    std::erase_if(recordings.queues, [](const OpenRecording& entry) { return entry.queue.expired(); });
    recordings.queues.push_back({frames, ::getpid()});
  }
  recording_opened(end_open_recordings);
}

void forget_open_recording(const FrameQueue& frames) {
  {
    OpenRecordings& recordings = open_recordings();
    std::lock_guard lock(recordings.mutex);
    std::erase_if(recordings.queues, [&frames](const OpenRecording& entry) {
      const auto queue = entry.queue.lock();
      return !queue || queue.get() == &frames;
    });
  }
  recording_closed();
}

}  // namespace tavrel::viewer
