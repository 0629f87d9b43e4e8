#include "python/viewer/open_at_exit.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "viewer/termination_signals.h"

namespace tavrel::python {
namespace {

// Weak references to slots; expired ones are dropped as new ones come, so
// the list stays as long as the objects alive.
template <class Slot>
class WeakSlotRegistry {
 public:
  void add(const std::shared_ptr<Slot>& slot) {
    std::lock_guard lock(mutex_);
    std::erase_if(slots_, [](const std::weak_ptr<Slot>& entry) { return entry.expired(); });
    slots_.push_back(slot);
  }

  std::vector<std::shared_ptr<Slot>> take_live() {
    std::vector<std::weak_ptr<Slot>> entries;
    {
      std::lock_guard lock(mutex_);
      entries = std::exchange(slots_, {});
    }
    std::vector<std::shared_ptr<Slot>> live;
    for (const auto& entry : entries) {
      if (auto slot = entry.lock()) live.push_back(std::move(slot));
    }
    return live;
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Slot>> slots_;
};

WeakSlotRegistry<ViewerSlot>& open_viewers() {
  static auto* registry = new WeakSlotRegistry<ViewerSlot>();
  return *registry;
}

WeakSlotRegistry<VideoWriterSlot>& open_video_writers() {
  static auto* registry = new WeakSlotRegistry<VideoWriterSlot>();
  return *registry;
}

}  // namespace

void remember_open_viewer(const std::shared_ptr<ViewerSlot>& slot) { open_viewers().add(slot); }

void remember_open_video_writer(const std::shared_ptr<VideoWriterSlot>& slot) { open_video_writers().add(slot); }

void close_open_viewers() {
  for (const auto& slot : open_viewers().take_live()) {
    // The parent's, in a forked child.
    if (slot->inherited()) continue;
    std::unique_ptr<viewer::Viewer> open;
    {
      std::lock_guard lock(slot->mutex);
      open = std::move(slot->viewer);
    }
    if (open) viewer::viewer_close(std::move(open));
  }
}

void finish_open_video_writers() {
  for (const auto& slot : open_video_writers().take_live()) {
    // The parent's, in a forked child: its encoder thread is not here.
    if (slot->inherited()) continue;
    std::optional<viewer::VideoWriter> writer;
    {
      std::lock_guard lock(slot->mutex);
      writer = std::exchange(slot->writer, std::nullopt);
    }
    if (writer) (void)viewer::video_writer_finish(*writer);
  }
  // A SIGTERM or SIGHUP that came while recording ends the process once the
  // files are complete (a writer dropped earlier may still be completing
  // its file); the script's own exit must not cut that short.
  viewer::wait_for_signal_ending();
}

}  // namespace tavrel::python
