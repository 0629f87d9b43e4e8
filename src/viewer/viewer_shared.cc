/*
 * Holds the state that the caller and the backend threads exchange, each reader leaving with a
 * copy of its own that later writes cannot change. Setters take their argument by value, so a
 * caller's copy is made before the lock is taken and only a move happens under it. The selected
 * index is stored without regard to the list and checked against it when a label is asked for.
 */
#include "viewer/viewer_shared.h"

#include <utility>

namespace tavrel::viewer {

ViewerShared::ViewerShared(bool as_png) : content_type_(as_png ? "image/png" : "image/jpeg") {}

std::vector<std::uint8_t> ViewerShared::frame_bytes() const {
  std::lock_guard lock(frame_mutex_);
  return frame_bytes_;
}

void ViewerShared::set_frame_bytes(std::vector<std::uint8_t> bytes) {
  std::vector<std::uint8_t> old;
  {
    std::lock_guard lock(frame_mutex_);
    old = std::exchange(frame_bytes_, std::move(bytes));
  }
  // The previous frame is freed outside the lock, so the page's reader never
  // waits for a deallocation.
}

HudRecord ViewerShared::hud() const {
  std::lock_guard lock(hud_mutex_);
  return hud_;
}

void ViewerShared::set_hud(HudRecord hud) {
  std::lock_guard lock(hud_mutex_);
  hud_ = std::move(hud);
}

std::vector<std::string> ViewerShared::sources() const {
  std::lock_guard lock(sources_mutex_);
  return sources_;
}

void ViewerShared::set_sources(std::vector<std::string> sources) {
  std::lock_guard lock(sources_mutex_);
  sources_ = std::move(sources);
}

std::size_t ViewerShared::source_count() const {
  std::lock_guard lock(sources_mutex_);
  return sources_.size();
}

ViewerShared::SourcesSnapshot ViewerShared::sources_snapshot() const {
  std::lock_guard lock(sources_mutex_);
  // The index is passed on as it stands, so it may lie past the end of the labels.
  return {sources_, selected_.load()};
}

std::optional<std::string> ViewerShared::selected_source() const {
  std::lock_guard lock(sources_mutex_);
  const std::size_t index = selected_.load();
  if (index >= sources_.size()) return std::nullopt;
  return sources_[index];
}

}  // namespace tavrel::viewer
