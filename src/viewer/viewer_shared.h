// ViewerShared: the state where the caller's thread and the viewer's two
// backend threads meet.
//
// Owned jointly (shared_ptr) by the viewer core, the terminal backend's key
// thread and the HTTP backend's serving thread; it lives until the last of
// them lets go. The latest page frame, the HUD and the source list each have
// a lock of their own, held only for one copy or one replacement, and no two
// of them are taken together here. The selected index and the quit and skip
// requests are atomics written with plain stores. `content_type` is fixed at
// construction.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "viewer/hud_record.h"

namespace tavrel::viewer {

class ViewerShared {
 public:
  // `as_png` chooses the page's frame format: "image/png", else "image/jpeg".
  // The frame is empty, the HUD all defaults, no sources, index 0, no request.
  explicit ViewerShared(bool as_png);

  ViewerShared(const ViewerShared&) = delete;
  ViewerShared& operator=(const ViewerShared&) = delete;

  // The type of the bytes `frame_bytes` returns; never changes.
  const std::string& content_type() const { return content_type_; }

  // The latest frame encoded for the web page (a copy), and its replacement.
  std::vector<std::uint8_t> frame_bytes() const;
  void set_frame_bytes(std::vector<std::uint8_t> bytes);

  HudRecord hud() const;
  void set_hud(HudRecord hud);

  // The selectable source labels, in order.
  std::vector<std::string> sources() const;
  void set_sources(std::vector<std::string> sources);
  std::size_t source_count() const;
  // The list and `selected` read together under the sources lock, so a
  // display shows the selection that belongs to the list it shows.
  struct SourcesSnapshot {
    std::vector<std::string> labels;
    std::size_t selected = 0;
  };
  SourcesSnapshot sources_snapshot() const;

  // The selected source's index; it may point past the end of the list (a
  // selection made before the list shrank), which `selected_source` reads as
  // no selection. `select` stores it after any list change has released the
  // sources lock.
  std::size_t selected() const { return selected_.load(); }
  void select(std::size_t index) { selected_.store(index); }
  // The selected label, compared with the list under the sources lock.
  std::optional<std::string> selected_source() const;

  // The user asked to stop the whole run; stays set.
  bool quit_requested() const { return quit_.load(); }
  void request_quit() { quit_.store(true); }

  // The user asked to end the current episode early. `take_skip` consumes the
  // request, so one key press skips one episode.
  void request_skip() { skip_.store(true); }
  bool take_skip() { return skip_.exchange(false); }

 private:
  const std::string content_type_;
  mutable std::mutex frame_mutex_;
  std::vector<std::uint8_t> frame_bytes_;
  mutable std::mutex hud_mutex_;
  HudRecord hud_;
  mutable std::mutex sources_mutex_;
  std::vector<std::string> sources_;
  std::atomic<std::size_t> selected_{0};
  std::atomic<bool> quit_{false};
  std::atomic<bool> skip_{false};
};

}  // namespace tavrel::viewer
